# Expression evaluation beside muparser (Debian libmuparser-dev, for the
# benchmark only).
find_package(muparser REQUIRED)
pv_add_bench(expr LIBS pv_cu muparser::muparser)
