# One request through a framework stub (response object made, operation,
# simpleResponse, object freed) beside a new/delete of the object's size
# plus a direct call of the library entry.
pv_add_bench(rmf_request LIBS pv_rmf_objs)
