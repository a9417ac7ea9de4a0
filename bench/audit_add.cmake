# Audit record additions against SQLite, and a selection scan against the
# evaluator in memory.
find_package(SQLite3 REQUIRED)
pv_add_bench(audit_add LIBS auditrm_objs SQLite::SQLite3)
