// Editors of the configuration file manager's files, on one line-filter
// engine: CFMFileBase copies a file line by line into a new file, keeping or
// dropping the lines a subclass recognises, lets the subclass append lines,
// and replaces the file by the new one (old or new file, never less; one
// backup "<path>.orig" per object). The file lock is taken in one attempt.
//
// Results: 0 success; 1 the files cannot be opened, locked or read; 2 the
// backup, the new file or the rename failed; removals add their counts
// (see each operation). A host, server or domain name that is empty or
// holds blanks or control characters is refused before the file is touched
// (4 for CFD_ConfFile, 5 for CF_MainFile).
#ifndef PV_VOK_CFMFILE_H
#define PV_VOK_CFMFILE_H

#include <pv/vok_editor.h>

#include <memory>
#include <mutex>
#include <string>

namespace vok {
class FileRewrite;
class TextPieces;
}  // namespace vok

class CFMFileBase {
  public:
    virtual ~CFMFileBase();

  protected:
    CFMFileBase(const char *path, const vok::EditorHooks &hooks);

    // Whether _currentLine (without its line break) is one of this
    // editor's lines.
    virtual bool _line_matches() = 0;
    // Reads the line's tokens; false when the line is not of this form.
    virtual bool _get_token() = 0;

    int _aquireFiles();
    // Copies the lines, keeping (adding) or dropping the recognised ones;
    // returns how many were recognised.
    int _processFile(bool adding);
    void _appendLine(const std::string &line);
    int _releaseFiles();

    std::string _currentLine;

  private:
    std::string _input_file_name;
    vok::EditorHooks _hooks;
    std::mutex _file_mutex;
    std::unique_lock<std::mutex> _guard;
    std::unique_ptr<vok::FileRewrite> _file;
    std::string _old_text;
    std::unique_ptr<vok::TextPieces> _new_text_p;
    bool _backup_file_created = false;
};

// The per-host lines "\t* root=<host>" of cfd.conf.
class CFD_ConfFile : public CFMFileBase {
  public:
    explicit CFD_ConfFile(const char *path, const vok::EditorHooks &hooks = {});
    // 0 also when the line was there.
    int AddEntry(const char *host);
    // 0 exactly one line removed; 3 none or more than one (all matching
    // lines go in either case).
    int RemoveEntry(const char *host);

  protected:
    bool _line_matches() override;
    bool _get_token() override;

  private:
    std::string _hostname;
    std::string _token;
};

// A server and domain pair of lines "\tserver = ( %s )", "\tdomain = ( %s )".
class CF_MainFile : public CFMFileBase {
  public:
    explicit CF_MainFile(const char *path, const vok::EditorHooks &hooks = {});
    int AddEntry(const char *server, const char *domain);
    // 0 two or more lines removed; 3 exactly one; 4 none.
    int RemoveEntry(const char *server, const char *domain);

  protected:
    bool _line_matches() override;
    bool _get_token() override;

  private:
    std::string _server, _domain;
    bool _server_matched = false, _domain_matched = false;
};

#endif
