# Protocol values built and parsed, and a response converted to this
# machine's byte order, beside memcpy of the same bytes.
pv_add_bench(pmsg LIBS pv_pmsg)
