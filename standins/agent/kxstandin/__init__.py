"""A stand-in for the platform's management agent, for tests and local runs.

Modules: codec (wire form), elements (element-ID table), routing (origin,
target, cookie), scenario, faults, journal, link (one connection), server
(shared state and listeners), control (the control socket), services (one
module per agent service).
"""
