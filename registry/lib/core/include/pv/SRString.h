// Strings and paths of the registry core. Plain values without locking: one
// thread uses a value at a time.
#ifndef PV_SRSTRING_H
#define PV_SRSTRING_H

#include <cstdint>
#include <cstring>

#define SR_API __attribute__((visibility("default")))

// The registry's string: one NUL-terminated buffer from malloc, never null.
// Unsigned numbers render as signed decimal ("%d", "%lld"): names built from
// them are kept on disk, so that rendering must never change.
class SR_API SRString {
  public:
    SRString();
    SRString(int v);
    SRString(unsigned int v);
    SRString(long long v);
    SRString(unsigned long long v);
    SRString(float v);
    SRString(double v);
    SRString(const char *s);
    SRString(const SRString &other);
    virtual ~SRString();

    SRString &operator=(const SRString &other);
    SRString &operator=(const char *s);

    int asInt() const;
    unsigned int asUint() const;
    long long asInt64() const;
    unsigned long long asUint64() const;
    float asFloat() const;
    double asDouble() const;

    unsigned length() const { return static_cast<unsigned>(std::strlen(text)); }
    // The buffer itself: callers may shorten the text by writing a NUL into it.
    operator char *() const { return text; }
    char operator[](unsigned index) const;

    SRString operator+(const char *s) const;
    SRString operator+(const SRString &s) const;
    SRString &operator+=(const char *s);
    SRString &operator+=(const SRString &s);

    int operator==(const char *s) const { return std::strcmp(text, s) == 0; }
    int operator==(const SRString &s) const { return std::strcmp(text, s.text) == 0; }
    int operator!=(const char *s) const { return std::strcmp(text, s); }
    int operator!=(const SRString &s) const { return std::strcmp(text, s.text); }

    // The byte sum of the text, wrapping: the caches' bucket function.
    uint32_t hashValue() const;

    // A new array (delete[]) of copies of the count strings.
    static SRString *List(const char **strings, unsigned count);

  private:
    char *text;
};

inline SRString operator+(const char *l, const SRString &r) { return SRString(l) + r; }
inline int operator==(const char *l, const SRString &r) { return r == l; }
inline int operator!=(const char *l, const SRString &r) { return r != l; }

// A registry path taken apart into its components, parent directory and
// last name. The components point into path's own buffer after parse().
class SR_API SRPath {
  public:
    explicit SRPath(const SRString &path);
    SRPath(const SRPath &) = delete;
    SRPath &operator=(const SRPath &) = delete;
    virtual ~SRPath();

    void parse();
    // "/" followed by the components from index n on.
    SRString beyond(unsigned n) const;
    void reset();
    // Takes other's components as separately allocated copies.
    void commonCopy(const SRPath &other);

    uint32_t componentCount() const { return itsComponentCount; }
    int isDirectory() const { return itsDirectoryFlag; }
    const SRString &path() const { return itsPath; }
    const char *component(unsigned i) const { return itsComponents[i]; }
    const SRString &parentDirectory() const { return itsParentDirectory; }
    const SRString &lastName() const { return itsLastName; }

  private:
    uint32_t itsComponentCount;
    int32_t itsDirectoryFlag;
    SRString itsPath;
    char **itsComponents;
    SRString itsParentDirectory;
    SRString itsLastName;
    bool itsComponentsOwned;  // set by commonCopy: the entries are strdup'ed
};

#endif
