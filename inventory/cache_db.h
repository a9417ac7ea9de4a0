// The cache database on the installed transactional key/value library: the
// operations the cache uses, named the way its code calls them.
#pragma once

#include <db.h>

#include <string>
#include <vector>

extern DB_ENV *dbenvp;  // the environment in the cache home
extern DB *dbp;         // "korvp.db": primary key -> stanza
extern DB *dbq;         // "korvs.db": component key -> primary keys (sorted duplicates)

// Asked before every change; a non-zero result stands in for the
// library's (tests inject deadlocks and crashes here). Null: none.
extern int (*korv_db_fault)();
// Asked before every checkpoint the same way. Null: none.
extern int (*korv_ckpt_fault)();

inline constexpr size_t kMaxPrimaryKey = 511;
inline constexpr size_t kMaxStanza = 4095;
inline constexpr size_t kMaxComponentKey = 255;

// The rows one transactional step reports, by role.
struct TxnRows {
    const char *begin, *commit, *abort, *fatal, *exhausted, *ckpt_fatal, *ckpt;
};

// A join cursor over the primary driven by one secondary cursor, which
// stays open until the join closes (the library needs it).
struct JoinCursor {
    DBC *sec = nullptr;
    DBC *join = nullptr;
};

int env_open(DB_ENV **env, const char *home);
int txn_put(DB *db, const std::string &key, const std::string &data, const TxnRows &rows);
int txn_del(DB *db, const std::string &key, const std::string *data, const TxnRows &rows);
void env_checkpoint(const TxnRows &rows);
bool join_db(const std::string &key, JoinCursor &jc);
// Next record of a join: 0, DB_NOTFOUND at the end, or the library's error.
int join_next(JoinCursor &jc, std::string &pkey, std::string &data);
int join_close(JoinCursor &jc);
