// sr_ functions of tables, rows and fields, and the unimplemented ones.
#include <cstdarg>

#include "handles.h"

using namespace sr_proc;

namespace {

// The common shell of a table function: the zero handle first, then the
// function's own checks, then the core call on the handle's table.
template <class Check, class F>
int onTable(sr_opaque_handle_t table_handle, Check &&check, F &&f) {
    // Tested before the function's own checks, so handle 0 with a null column name gives
    // SR_INVALID_HANDLE (30). A stale nonzero handle with a null column name gives SR_NULL_POINTER
    // (207), because the lookup comes after the checks.
    if (table_handle == 0) return SR_INVALID_HANDLE;
    // Any nonzero value from check ends the call. It runs outside guarded, so a check must not
    // throw.
    if (int rc = check()) return rc;
    return guarded([&] {
        // h must live until f returns: f gets a bare reference to the table, and this shared_ptr
        // keeps it alive if another thread closes the handle meanwhile.
        auto h = findTable(table_handle);
        // The braces turn the enumerator into an int. A lambda with a deduced return type needs
        // the same type in each return, and f gives an int.
        if (!h) return int{SR_INVALID_HANDLE};
        return f(*h->table);
    });
}

// For calls that leave judging their pointers to the core; onTable still refuses handle 0 and
// unknown handles.
int noCheck() { return 0; }

int nullCheck(const void *p) { return p ? 0 : int{SR_NULL_POINTER}; }

// A selection's result: *result is 0 until the core succeeds.
template <class Select>
int selectInto(sr_opaque_handle_t table_handle, sr_opaque_handle_t *result, Select &&select) {
    // result may still be null at this point, hence the test before the write. Handle 0 wins over
    // a null result: both together give SR_INVALID_HANDLE.
    if (table_handle == 0) {
        if (result) *result = 0;
        return SR_INVALID_HANDLE;
    }
    // Must come before the write to *result and before guarded, which writes 0 through the same
    // pointer when something throws.
    if (!result) return SR_NULL_POINTER;
    *result = 0;
    // result is passed as guarded's out pointer, so an exception from the selection or from making
    // the handle leaves 0 there, not a half-made value.
    return guarded(
        [&] {
            // h keeps the source table alive during the selection and is then passed to
            // adoptSelection. The selection runs first, as that call's argument, so if it throws
            // no handle has been made.
            auto h = findTable(table_handle);
            if (!h) return int{SR_INVALID_HANDLE};
            *result = adoptSelection(h, select(*h->table));
            return 0;
        },
        result);
}

}  // namespace

extern "C" {

int sr_open_table(sr_opaque_handle_t tree_handle, const pv_char_t *table_name, pv_int32_t mode,
                  sr_opaque_handle_t *result_table_handle) {
    // The arguments are judged in the order name, result pointer, mode, tree handle, and the first
    // bad one decides the code. These early returns leave *result_table_handle untouched.
    if (!table_name) return SR_INVALID_PATHNAME;
    if (!result_table_handle) return SR_NULL_POINTER;
    // The mode bits are 1, 2 and 4, so their combinations run from 0 to 7; 8 is the first value
    // refused.
    if (mode < 0 || mode > 7) return SR_INVALID_MODE;
    return guarded(
        [&] {
            // Handle 0 needs no test of its own: the low half of a token is the slot plus 1, so 0
            // names no slot and the lookup gives null.
            auto t = findTree(tree_handle);
            if (!t) return int{SR_INVALID_HANDLE};
            *result_table_handle = openTable(t, SRString(table_name));
            return 0;
        },
        result_table_handle);
}

int sr_close_table(sr_opaque_handle_t table_handle) {
    if (table_handle == 0) return SR_INVALID_HANDLE;
    // The object is needed as well as the token, because it records whether the root or a tree
    // handle owns it. Holding h also keeps the table alive while closeTable takes it out of the
    // lists.
    auto h = findTable(table_handle);
    if (!h) return SR_INVALID_HANDLE;
    return guarded([&] {
        closeTable(table_handle, h);
        return 0;
    });
}

int sr_create_table(sr_opaque_handle_t tree_handle, const pv_char_t *table_name,
                    sr_column_struct_t *columns, pv_uint32_t number_of_columns,
                    sr_opaque_handle_t *result_table_handle) {
    // Taken before anything else, since ForkMutex comes first in the lock order and the calls
    // below may take ListsMutex and the handle table's lock. The destructor releases it on every
    // return.
    ForkLock lock;
    if (!table_name) {
        if (result_table_handle) *result_table_handle = 0;
        return SR_INVALID_PATHNAME;
    }
    // Reached only with a table name, so a call with both pointers null gives SR_INVALID_PATHNAME.
    if (!result_table_handle) return SR_NULL_POINTER;
    return guarded(
        [&] {
            auto t = findTree(tree_handle);
            if (!t) return int{SR_INVALID_HANDLE};
            *result_table_handle = createTable(t, SRString(table_name), columns, number_of_columns);
            return 0;
        },
        result_table_handle);
}

int sr_delete_table(sr_opaque_handle_t tree_handle, const pv_char_t *table_name) {
    ForkLock lock;
    if (!table_name) return SR_INVALID_PATHNAME;
    return guarded([&] {
        auto t = findTree(tree_handle);
        if (!t) return int{SR_INVALID_HANDLE};
        // The code from deleteTable is passed on as it is; only an exception is translated, by
        // guarded.
        return deleteTable(t, SRString(table_name));
    });
}

int sr_add_columns(sr_opaque_handle_t table_handle, sr_column_struct_t *new_columns,
                   pv_uint32_t number_of_columns) {
    ForkLock lock;
    // new_columns and the count go to the core unchecked, a null pointer included.
    return onTable(table_handle, noCheck,
                   [&](SRTable &t) { return t.addColumns(new_columns, number_of_columns); });
}

int sr_delete_columns(sr_opaque_handle_t table_handle, pv_char_t **column_names,
                      pv_uint32_t number_of_columns) {
    ForkLock lock;
    return onTable(table_handle, noCheck,
                   [&](SRTable &t) { return t.deleteColumns(column_names, number_of_columns); });
}

int sr_add_row(sr_opaque_handle_t table_handle, pv_char_t **column_names, pv_value_t **values,
               pv_data_type_t *value_types, pv_uint32_t number_of_values) {
    ForkLock lock;
    return onTable(table_handle, noCheck, [&](SRTable &t) {
        // The core takes the count before the types, the reverse of this function's parameters;
        // keep the order in mind when editing either list.
        return t.addRow(column_names, values, number_of_values, value_types);
    });
}

int sr_vdelete_rows(sr_opaque_handle_t table_handle, const pv_char_t *selection_criteria,
                    va_list args) {
    ForkLock lock;
    return onTable(table_handle, noCheck, [&](SRTable &t) {
        va_list copy;
        // The core reads the copy, so args keeps its position and the caller can still use it and
        // end it.
        va_copy(copy, args);
        int rc = t.deleteRowsVaList(selection_criteria, copy);
        va_end(copy);
        return rc;
    });
}

// Takes no ForkLock itself: sr_vdelete_rows does, and a second lock by the same thread would block
// forever unless the mutex were recursive.
int sr_delete_rows(sr_opaque_handle_t table_handle, const pv_char_t *selection_criteria, ...) {
    va_list args;
    va_start(args, selection_criteria);
    int rc = sr_vdelete_rows(table_handle, selection_criteria, args);
    va_end(args);
    return rc;
}

int sr_delete_rows_text(sr_opaque_handle_t table_handle, const pv_char_t *selection) {
    ForkLock lock;
    return onTable(table_handle, noCheck, [&](SRTable &t) { return t.deleteRowsText(selection); });
}

int sr_get_table_metadata(sr_opaque_handle_t table_handle, pv_int32_t all_metadata,
                          sr_table_metadata_t **metadata) {
    // A reading call, so it takes no ForkLock and does not wait for changing calls at this level.
    return onTable(
        table_handle, [&] { return nullCheck(metadata); },
        [&](SRTable &t) { return t.getTableMetadata(all_metadata, metadata); });
}

// Needs no handle: the release is a static function of SRTable, so metadata can be freed after its
// table handle is closed.
int sr_free_table_metadata(sr_table_metadata_t *metadata) {
    if (!metadata) return SR_NULL_POINTER;
    SRTable::FreeTableMetadata(metadata);
    return 0;
}

int sr_change_default_value(sr_opaque_handle_t table_handle, const pv_char_t *column_name,
                            pv_value_t new_value, pv_data_type_t new_value_type) {
    ForkLock lock;
    // The null check has to run before the lambda, which builds an SRString from column_name.
    return onTable(
        table_handle, [&] { return nullCheck(column_name); },
        [&](SRTable &t) {
            return t.setColumnDefaultValue(SRString(column_name), new_value, new_value_type);
        });
}

int sr_change_column_name(sr_opaque_handle_t table_handle, const pv_char_t *column_name,
                          const pv_char_t *new_name) {
    ForkLock lock;
    return onTable(
        table_handle, [&] { return column_name && new_name ? 0 : int{SR_NULL_POINTER}; },
        [&](SRTable &t) { return t.changeColumnName(SRString(column_name), SRString(new_name)); });
}

int sr_vselect(sr_opaque_handle_t table_handle, pv_char_t **column_names,
               pv_uint32_t number_of_columns, sr_opaque_handle_t *result_table_handle,
               const pv_char_t *selection_string, va_list args) {
    return selectInto(table_handle, result_table_handle, [&](SRTable &t) {
        va_list copy;
        va_copy(copy, args);
        // va_end has to follow va_copy on every way out, an exception included, and the result is
        // returned straight from the core call. The destructor does it after the return value has
        // been built.
        struct End {
            // A reference, because va_list is an array type on some platforms, x86-64 Linux among
            // them, and an array member could not be initialised from copy.
            va_list &l;
            ~End() { va_end(l); }
        } end{copy};
        return t.selectVaList(column_names, number_of_columns, selection_string, copy);
    });
}

int sr_select(sr_opaque_handle_t table_handle, pv_char_t **column_names,
              pv_uint32_t number_of_columns, sr_opaque_handle_t *result_table_handle,
              const pv_char_t *selection_string, ...) {
    va_list args;
    va_start(args, selection_string);
    // Handle checks, result handling and exception translation all happen in the called function,
    // so va_end below is reached for failures too.
    int rc = sr_vselect(table_handle, column_names, number_of_columns, result_table_handle,
                        selection_string, args);
    va_end(args);
    return rc;
}

int sr_select_text(sr_opaque_handle_t table_handle, pv_char_t **column_names,
                   pv_uint32_t number_of_columns, sr_opaque_handle_t *result_table_handle,
                   const pv_char_t *selection) {
    // The selection goes to selectText unchanged, with no argument list to expand it from.
    return selectInto(table_handle, result_table_handle, [&](SRTable &t) {
        return t.selectText(column_names, number_of_columns, selection);
    });
}

// Does not use onTable, which hands over only the table: the merge also needs the tree handle that
// the table came through, to resolve table_name.
int sr_merge_table(sr_opaque_handle_t table_handle, const pv_char_t *table_name) {
    ForkLock lock;
    if (table_handle == 0) return SR_INVALID_HANDLE;
    if (!table_name) return SR_INVALID_PATHNAME;
    auto h = findTable(table_handle);
    if (!h) return SR_INVALID_HANDLE;
    return guarded([&] {
        // A bare pointer is enough: h holds the tree handle, which holds the reference to the
        // tree, so it stays valid even if the tree handle is closed during the call.
        SRTree *tree = h->tree->tree.get();
        // Filled on one of two paths below, the mounted tree or the tree itself, and so declared
        // empty outside both.
        std::optional<SRReference<SRTable>> source;
        // The outer try covers both lookups and the merge. A core exception carrying 406 from any
        // of them therefore comes back as SR_NO_TABLE (400), while a code that mergeTable returns
        // is passed on unchanged.
        try {
            try {
                // The name is made absolute first because nestedTree works on the full path; it
                // gives the mounted tree and leaves in rest the part of the path inside that tree.
                SRString abs = tree->absolutePath(SRString(table_name)), rest;
                std::optional<SRReference<SRTree>> mounted;
                {
                    // The guard covers only the nestedTree lookup and ends with this block; the
                    // reference in mounted keeps the nested tree for the step after it.
                    SRResource::ReadOperation guard(tree);
                    mounted.emplace(tree->nestedTree(abs, rest));
                }
                source.emplace((*mounted)->tableReference(rest));
            } catch (const SRException &) {
                // This handler must stand before the catch-all: a core exception here is a real
                // failure and goes to the outer handler, not to the fallback lookup.
                throw;
            } catch (...) {
                // The path lies in no mount: the tree serves it itself.
                source.emplace(tree->tableReference(tree->absolutePath(SRString(table_name))));
            }
            // Called on the named table with the handle's table as argument; swapping the two
            // would reverse the merge.
            return (*source)->mergeTable(SRReference<SRTable>(h->table));
        } catch (const SRException &) {
            return int{SR_NO_TABLE};
        }
    });
}

int sr_get_field_by_key(sr_opaque_handle_t table_handle, pv_value_t row_key,
                        pv_data_type_t row_key_type, const pv_char_t *column_name,
                        pv_value_t *result) {
    return onTable(
        table_handle, [&] { return column_name && result ? 0 : int{SR_NULL_POINTER}; },
        [&](SRTable &t) {
            // The core takes the key's type last, after the result pointer, unlike the parameters
            // above, where it follows the key.
            return t.getFieldByKey(row_key, SRString(column_name), result, row_key_type);
        });
}

int sr_get_fields_by_key(sr_opaque_handle_t table_handle, pv_value_t row_key,
                         pv_data_type_t row_key_type, pv_char_t **column_names, pv_value_t **result,
                         pv_uint32_t number_of_columns) {
    return onTable(
        table_handle, [&] { return column_names && result ? 0 : int{SR_NULL_POINTER}; },
        [&](SRTable &t) {
            return t.getFieldsByKey(row_key, column_names, number_of_columns, result, row_key_type);
        });
}

int sr_get_field_by_index(sr_opaque_handle_t table_handle, pv_int32_t row_index,
                          const pv_char_t *column_name, pv_value_t *result) {
    // Only the pointers are checked here. row_index goes to the core unchanged, so a negative or
    // too large index is the core's to refuse.
    return onTable(
        table_handle, [&] { return column_name && result ? 0 : int{SR_NULL_POINTER}; },
        [&](SRTable &t) { return t.getFieldByIndex(row_index, SRString(column_name), result); });
}

int sr_get_fields_by_index(sr_opaque_handle_t table_handle, pv_int32_t row_index,
                           pv_char_t **column_names, pv_value_t **result,
                           pv_uint32_t number_of_columns) {
    // Only the two array pointers are checked; null entries inside them reach the core.
    return onTable(
        table_handle, [&] { return column_names && result ? 0 : int{SR_NULL_POINTER}; },
        [&](SRTable &t) {
            return t.getFieldsByIndex(row_index, column_names, number_of_columns, result);
        });
}

int sr_set_field_by_key(sr_opaque_handle_t table_handle, pv_value_t row_key,
                        pv_data_type_t row_key_type, const pv_char_t *column_name,
                        pv_value_t *new_field, pv_data_type_t new_field_type) {
    ForkLock lock;
    // new_field is not part of the check, so a null one is passed to setFieldByKey.
    return onTable(
        table_handle, [&] { return nullCheck(column_name); },
        [&](SRTable &t) {
            return t.setFieldByKey(row_key, SRString(column_name), new_field, row_key_type,
                                   new_field_type);
        });
}

int sr_set_fields_by_key(sr_opaque_handle_t table_handle, pv_value_t row_key,
                         pv_data_type_t row_key_type, pv_char_t **column_names, pv_value_t **values,
                         pv_data_type_t *value_types, pv_uint32_t number_of_columns) {
    ForkLock lock;
    return onTable(
        table_handle, [&] { return nullCheck(column_names); },
        [&](SRTable &t) {
            // The core's order is names, count, values, key type, value types. The last two are
            // both about types but not interchangeable: one describes the key, the other is the
            // array for the values.
            return t.setFieldsByKey(row_key, column_names, number_of_columns, values, row_key_type,
                                    value_types);
        });
}

int sr_set_field_by_index(sr_opaque_handle_t table_handle, pv_int32_t row_index,
                          const pv_char_t *column_name, pv_value_t *new_field,
                          pv_data_type_t new_field_type) {
    ForkLock lock;
    // column_name is checked because an SRString is built from it; new_field and row_index go on
    // as given.
    return onTable(
        table_handle, [&] { return nullCheck(column_name); },
        [&](SRTable &t) {
            return t.setFieldByIndex(row_index, SRString(column_name), new_field, new_field_type);
        });
}

int sr_set_fields_by_index(sr_opaque_handle_t table_handle, pv_int32_t row_index,
                           pv_char_t **column_names, pv_value_t **values,
                           pv_data_type_t *value_types, pv_uint32_t number_of_columns) {
    ForkLock lock;
    // Only column_names is checked here; values and value_types are passed on even when null.
    return onTable(
        table_handle, [&] { return nullCheck(column_names); },
        [&](SRTable &t) {
            return t.setFieldsByIndex(row_index, column_names, number_of_columns, values,
                                      value_types);
        });
}

int sr_join(sr_opaque_handle_t, const pv_char_t *, pv_char_t **, pv_uint32_t, sr_opaque_handle_t,
            const pv_char_t *, pv_char_t **, pv_uint32_t, const pv_char_t *, sr_opaque_handle_t *,
            const pv_char_t *, ...) {
    // Waits for a changing call in progress before answering, though no argument is read and no
    // result handle is written.
    ForkLock lock;
    return SR_NOT_IMPLEMENTED;
}

// The pointer is ignored, so a caller's variable keeps the value it had.
int sr_begin_transaction(sr_opaque_handle_t *) { return SR_NOT_IMPLEMENTED; }
int sr_commit_transaction(sr_opaque_handle_t) { return SR_NOT_IMPLEMENTED; }
int sr_cancel_transaction(sr_opaque_handle_t) { return SR_NOT_IMPLEMENTED; }

int sr_lock_tables(pv_int32_t, pv_int64_t, sr_opaque_handle_t *, sr_opaque_handle_t *, sr_lock_t *,
                   pv_uint32_t) {
    // Returns at once whatever the blocking flag or timeout says, and *lock_id stays unwritten.
    return SR_NOT_IMPLEMENTED;
}

int sr_unlock_tables(sr_opaque_handle_t) { return SR_NOT_IMPLEMENTED; }

int sr_who_has_lock(sr_opaque_handle_t, const pv_char_t *, sr_lock_owner_t **, pv_int32_t *) {
    // No list is allocated, so the caller has nothing to release after this call.
    return SR_NOT_IMPLEMENTED;
}

// Does not free its argument.
int sr_free_owner_list(sr_lock_owner_t *) { return SR_NOT_IMPLEMENTED; }
int sr_server_acknowledge(void) { return SR_NOT_IMPLEMENTED; }

}  // extern "C"
