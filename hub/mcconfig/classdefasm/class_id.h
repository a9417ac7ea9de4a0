// The class id map: which classes go into the database and the id of each.
#ifndef PV_CLASSDEFASM_CLASS_ID_H
#define PV_CLASSDEFASM_CLASS_ID_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace pv::cdb {

// One map entry; entries form a list in file order, and an entry owns the
// ones after it.
class ClassId {
  public:
    // A line with fewer than two words, an id that is not a number, or a
    // line longer than kMaxLine characters.
    struct SyntaxError {
        unsigned line;
        std::string reason;
    };

    static constexpr size_t kMaxLine = 1023;

    ClassId(std::string name, std::string id_text);
    ~ClassId();
    ClassId(const ClassId &) = delete;
    ClassId &operator=(const ClassId &) = delete;

    // Reads a whole map: lines ended by a newline (a last line without one
    // is not read); "#" in the first column starts a comment; otherwise the
    // first two words, split at blanks and tabs, are the class name and its
    // id in decimal. Further words are ignored. Returns nullptr for a map
    // without entries. Throws SyntaxError.
    static std::unique_ptr<ClassId> Read(std::FILE *in);

    const std::string &name() const { return name_; }
    const std::string &id_text() const { return id_text_; }
    // The id as a decimal number, kept to 16 bits (70000 is 4464).
    uint16_t id() const { return id_; }
    const ClassId *next() const { return next_.get(); }

    // The first entry of the list from here whose name is `name`.
    const ClassId *find(const std::string &name) const;

  private:
    std::string name_;
    std::string id_text_;
    uint16_t id_;
    std::unique_ptr<ClassId> next_;
};

}  // namespace pv::cdb

#endif
