// The old file or the new one, never less: how the editors replace a file.
//
// The file is opened (created when missing) and locked with flock; once
// locked, the descriptor is checked to still be the file at the path (an
// editor that waited on an inode another editor has since renamed away
// would copy stale text over the newer edit), and the pass starts again when
// it is not. Only then is the new file made next to it, with
// O_EXCL|O_NOFOLLOW (a stale one removed first) in the file's mode, written
// whole, synced, renamed over the file, and the directory synced.
#ifndef PV_VOK_REWRITE_H
#define PV_VOK_REWRITE_H

#include <pv/vok_editor.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vok {

// The new text of a file as pieces: views into the old text (which must
// outlive them) and new lines, so that an edit copies nothing it keeps.
class TextPieces {
  public:
    void view(std::string_view s);
    void own(std::string s);
    bool empty() const { return size_ == 0; }
    char back() const { return parts_.back().back(); }
    size_t size() const { return size_; }
    const std::vector<std::string_view> &parts() const { return parts_; }
    std::string join() const;

  private:
    std::vector<std::string_view> parts_;
    std::deque<std::string> owned_;
    bool last_is_view_ = false;
    size_t size_ = 0;
};

class FileRewrite {
  public:
    FileRewrite(const std::string &path, const EditorHooks &hooks) : path_(path), hooks_(hooks) {}
    ~FileRewrite();
    FileRewrite(const FileRewrite &) = delete;
    FileRewrite &operator=(const FileRewrite &) = delete;

    // 0; 1 the file cannot be opened; 2 not locked within attempts tries
    // (the sleeper is called with 1 second after each failed try). With
    // report set, each failed try writes the lock call's result and errno to
    // standard output.
    int open_locked(int attempts, bool report);
    // Whether the file did not exist before this opening.
    bool created() const { return created_; }
    // The whole file; false on a read error.
    bool read_all(std::string *text) const;
    // Makes, writes and syncs the new file; false (nothing left behind) on
    // any failure.
    bool write_new(const TextPieces &text);
    // First time (backup_done false): removes "<path>.orig" and, when the
    // file is not empty, links it to the file (1 on failure; set backup_done
    // on success). Then renames the new file over the file and syncs the
    // directory (2 on failure). Returns those bits or-ed.
    int swap(bool *backup_done, bool report);
    // Unlocks and closes (also done by the destructor).
    void close();

    std::string new_path() const { return path_ + ".new_file"; }
    std::string backup_path() const { return path_ + ".orig"; }

  private:
    std::string path_;
    EditorHooks hooks_;
    int fd_ = -1;
    bool created_ = false;
    bool locked_ = false;
    bool new_written_ = false;
    bool committed_ = false;
    unsigned mode_ = 0644;

    int fault(int op, const std::string &path) const;
};

// The next line of text from *pos, with its line break when it has one;
// false at the end. Lines may be of any length.
bool next_line(const std::string &text, size_t *pos, std::string_view *line);

}  // namespace vok

#endif
