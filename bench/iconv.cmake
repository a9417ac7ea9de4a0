pv_add_bench(iconv LIBS pv_cu)
