# hubd's resident memory with 200 client sessions, 100,000 resources of the
# test manager and 10,000 registrations (by handle, and by selections of 100
# resources each) against the idle daemon, and a persistent query's round
# trip under that load against one session alone. Run in the daemons'
# sandbox, as root:
#   testing/sandbox -d build/bench/bench/sessions
pv_add_bench(sessions LIBS pv_mc pv_cu pv_node)
