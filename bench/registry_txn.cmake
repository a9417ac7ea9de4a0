# SQLite is the baseline only; it never reaches a deliverable.
find_package(SQLite3 REQUIRED)
pv_add_bench(registry_txn LIBS pv_SR SQLite::SQLite3)
