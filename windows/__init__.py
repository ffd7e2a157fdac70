"""The Windows build's Python: checks of the .exe's resources (windows.pe_resources)
and the alignment of its sections (windows.pe_align)."""
