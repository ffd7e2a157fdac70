"""The lab: stand-ins for the KR250 device and what surrounds it, for the
end-to-end tests, the benches and the demo."""
