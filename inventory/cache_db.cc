// The cache environment and its two databases, with the retried
// transactions every change goes through.
#include "cache_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv.h"

DB_ENV *dbenvp = nullptr;
DB *dbp = nullptr;
DB *dbq = nullptr;
int (*korv_db_fault)() = nullptr;
int (*korv_ckpt_fault)() = nullptr;

namespace {

DBT dbt(const std::string &s) {
    DBT d;
    memset(&d, 0, sizeof d);
    d.data = const_cast<char *>(s.data());
    d.size = static_cast<u_int32_t>(s.size());
    return d;
}

constexpr int kTries = 6;

// One change in its own transaction, tried again after a deadlock.
template <typename Op>
int in_txn(const TxnRows &rows, Op op) {
    for (int i = 0; i < kTries; ++i) {
        DB_TXN *t = nullptr;
        if (dbenvp->txn_begin(dbenvp, nullptr, &t, 0) != 0) error_log(rows.begin);
        int r = korv_db_fault ? korv_db_fault() : 0;
        if (r == 0) r = op(t);
        if (r == 0 || r == DB_KEYEXIST || r == DB_NOTFOUND) {
            if (t->commit(t, 0) != 0) error_log(rows.commit);
            return 0;
        }
        if (r != DB_LOCK_DEADLOCK) {
            t->abort(t);
            error_log(rows.fatal);
            return r;
        }
        if (t->abort(t) != 0) error_log(rows.abort);
    }
    error_log(rows.exhausted);
    return DB_LOCK_DEADLOCK;
}

}  // namespace

int env_open(DB_ENV **env, const char *home) {
    if (db_env_create(env, 0) != 0) error_log("DB_ENVCREATE");
    if ((*env)->set_lk_detect(*env, DB_LOCK_DEFAULT) != 0) error_log("DB_DL_DETECT");
    int r = (*env)->open(
        *env, home,
        DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_RECOVER, 0);
    if (r != 0) {
        (*env)->close(*env, 0);  // a handle whose open failed is spent
        *env = nullptr;
    }
    return r;
}

int txn_put(DB *db, const std::string &key, const std::string &data, const TxnRows &rows) {
    DBT k = dbt(key), d = dbt(data);
    int r = in_txn(rows, [&](DB_TXN *t) { return db->put(db, t, &k, &d, 0); });
    env_checkpoint(rows);
    return r;
}

int txn_del(DB *db, const std::string &key, const std::string *data, const TxnRows &rows) {
    DBT k = dbt(key);
    int r = in_txn(rows, [&](DB_TXN *t) {
        if (!data) return db->del(db, t, &k, 0);
        // One pair of a sorted-duplicate key.
        DBC *c = nullptr;
        int e = db->cursor(db, t, &c, 0);
        if (e != 0) return e;
        DBT kk = dbt(key), dd = dbt(*data);
        e = c->get(c, &kk, &dd, DB_GET_BOTH);
        if (e == 0) e = c->del(c, 0);
        int ce = c->close(c);
        return e != 0 ? e : ce;
    });
    env_checkpoint(rows);
    return r;
}

// Only a run-recovery result ends the process; any other failed checkpoint
// leaves the change committed and is retried by the next one.
void env_checkpoint(const TxnRows &rows) {
    int r = korv_ckpt_fault ? korv_ckpt_fault() : 0;
    if (r == 0) r = dbenvp->txn_checkpoint(dbenvp, 0, 0, 0);
    if (r == DB_RUNRECOVERY) error_log(rows.ckpt_fatal);
    if (r != 0) error_log(rows.ckpt);
}

bool join_db(const std::string &key, JoinCursor &jc) {
    jc = JoinCursor{};
    if (dbq->cursor(dbq, nullptr, &jc.sec, 0) != 0) error_log("JOINDB_CURSOR_HANDLE");
    std::string kcopy = key;
    DBT k = dbt(kcopy), d;
    memset(&d, 0, sizeof d);
    if (jc.sec->get(jc.sec, &k, &d, DB_SET) != 0) {
        if (jc.sec->close(jc.sec) != 0) error_log("JOINDB_CURSOR_CLOSE");
        jc.sec = nullptr;
        return false;
    }
    DBC *list[2] = {jc.sec, nullptr};
    if (dbp->join(dbp, list, &jc.join, 0) != 0) {
        if (jc.sec->close(jc.sec) != 0) error_log("JOINDB_CURSOR_CLOSE");
        jc = JoinCursor{};
        return false;
    }
    return true;
}

int join_next(JoinCursor &jc, std::string &pkey, std::string &data) {
    DBT k, d;
    memset(&k, 0, sizeof k);
    memset(&d, 0, sizeof d);
    int r = jc.join->get(jc.join, &k, &d, 0);
    if (r != 0) return r;
    pkey.assign(static_cast<const char *>(k.data), k.size);
    data.assign(static_cast<const char *>(d.data), d.size);
    return 0;
}

int join_close(JoinCursor &jc) {
    int r = 0;
    if (jc.join) r = jc.join->close(jc.join);
    if (jc.sec) {
        int s = jc.sec->close(jc.sec);
        if (r == 0) r = s;
    }
    jc = JoinCursor{};
    return r;
}

void open_databases() {
    struct stat st;
    if (stat(kCacheDir, &st) != 0 && mkdir(kCacheDir, 0700) != 0) {
        fprintf(stderr, "txnapp: mkdir: %s: %s\n", kCacheDir, strerror(errno));
        korv_exit(1);
    }
    if (env_open(&dbenvp, kCacheDir) != 0) {
        error_log("DB_ENVOPEN");
        // A cache the library cannot open (another format, damage beyond
        // recovery) is rebuilt from nothing.
        remove_dir(kCacheDir);
        if (stat(kCacheDir, &st) == 0 || mkdir(kCacheDir, 0700) != 0) error_log("DB_UNLINK_HOME");
        if (env_open(&dbenvp, kCacheDir) != 0) error_log("DB_ENVOPEN_FATAL");
    }
    char **logs = nullptr;
    if (dbenvp->log_archive(dbenvp, &logs, DB_ARCH_ABS) != 0) error_log("DB_ARCHIVE_LOGS");
    if (logs) {
        for (char **p = logs; *p; ++p)
            if (unlink(*p) != 0) error_log("DB_UNLINK_LOG");
        free(logs);
    }
    if (db_create(&dbp, dbenvp, 0) != 0) error_log("DB_PRIM_CREATE");
    if (db_create(&dbq, dbenvp, 0) != 0) error_log("DB_SEC_CREATE");
    if (dbq->set_flags(dbq, DB_DUP | DB_DUPSORT) != 0) error_log("DB_DUP");
    // Opened outside a transaction, the handles take part in the later
    // transactions only with auto-commit.
    if (dbp->open(dbp, nullptr, "korvp.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0664) !=
        0) {
        dbp->close(dbp, 0);
        dbp = nullptr;
        error_log("DB_PRIM_OPEN");
    }
    if (dbq->open(dbq, nullptr, "korvs.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0664) !=
        0) {
        dbq->close(dbq, 0);
        dbq = nullptr;
        error_log("DB_SEC_OPEN");
    }
}

void close_databases() {
    if (dbp && dbp->close(dbp, 0) != 0) error_log("DB_PRIM_CLOSE");
    dbp = nullptr;
    if (dbq && dbq->close(dbq, 0) != 0) error_log("DB_SEC_CLOSE");
    dbq = nullptr;
}
