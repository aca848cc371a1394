"""The mesh lab: topology, airtime model, lab, watcher, reports and the
command line of mesh/mesh."""
