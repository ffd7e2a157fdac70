"""The benches: kr250-update against the OpenSSH tools (bench.bench) and the
fleet playbook against Ansible's own modules (bench.fleet_bench)."""
