# hubd's resident memory with 200 client sessions against the idle daemon,
# and an enumerate's round trip among them against one session alone. Run
# in the daemons' sandbox, as root:
#   testing/sandbox -d build/bench/bench/sessions
pv_add_bench(sessions LIBS pv_mc pv_cu pv_node)
