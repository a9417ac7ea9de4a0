// The editor of hubd's access control file: adds, replaces or deletes the
// entries of given identities in the stanza of one resource class, keeping
// every other line of the file byte for byte. One ACLFile serves one edit
// operation and is not shared between threads; editors in other processes
// and threads are serialised by an exclusive lock on the file.
//
// Pass results: 0 success; 1 the file or the new file cannot be opened or
// written, or the backup link failed; 2 the file cannot be locked, or the
// rename failed; 3 the file cannot be read; 4 refused before touching the
// file: an identity that is empty, over 128 characters, or holds blanks or
// control characters, a comment with control characters, or a stanza name
// that would not read back as a stanza header.
#ifndef PV_VOK_ACLFILE_H
#define PV_VOK_ACLFILE_H

#include <pv/vok_editor.h>

#include <mutex>
#include <string>

enum PermissionType { CLASS = 0, RESOURCE = 1, BOTH = 2 };
enum PermissionLevel { NONE = 0, READ = 1, WRITE = 2, READ_WRITE = 3 };

struct StanzaEntry {
    char HostName[129];  // the identity
    PermissionType PermType;
    PermissionLevel PermLevel;
    char Comment[129];  // empty when none
    // Set by init when the identity did not fit: such an entry is refused.
    bool HostNameTooLong;

    // Copies at most 128 characters of each string; null gives "".
    void init(const char *identity, PermissionType type, PermissionLevel level,
              const char *comment);
    void dump() const;
};

class ACLFile {
  public:
    explicit ACLFile(const char *path = nullptr, const vok::EditorHooks &hooks = {});

    int AddOrUpdateEntries(const char *stanza, const StanzaEntry *entries, int count);
    // -1 when the entry array cannot be allocated.
    int DeleteEntries(const char *stanza, const char *const *identities, int count);

    static const char *get_permission_type(int type);
    static const char *get_permission_level(int level);

    // The new text of a file after one pass (file is the old text), or
    // false when the entries are refused; the pure part of a pass.
    static bool EditText(const std::string &file, const char *stanza, const StanzaEntry *entries,
                         int count, bool adding, std::string *out);

  private:
    std::string _input_file_name;
    vok::EditorHooks _hooks;
    std::mutex _file_mutex;
    bool _backup_file_created = false;
    bool _created_new_acl_file = false;

    int pass(const char *stanza, const StanzaEntry *entries, int count, bool adding);
};

#endif
