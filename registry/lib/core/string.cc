// SRString and SRPath.
#include <pv/SRString.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A null argument becomes an empty string in a buffer of its own, so a string built from null is
// read and freed like any other.
char *dup(const char *s) { return strdup(s ? s : ""); }

template <typename T>
char *format(const char *fmt, T v) {
    // The longest text the constructors below ask for is a 64-bit integer, 20 characters with its
    // sign, so 64 bytes never cut one short.
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return dup(buf);
}

char *concat(const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    char *p = static_cast<char *>(std::malloc(la + lb + 1));
    std::memcpy(p, a, la);
    std::memcpy(p + la, b, lb + 1);
    return p;
}

}  // namespace

SRString::SRString() : text(dup("")) {}
SRString::SRString(int v) : text(format("%d", v)) {}
// Unsigned values are stored in signed form: 4294967295 becomes "-1". asUint() reads it with "%d"
// and casts back to 4294967295, so the two must change together. The 64-bit constructor and
// asUint64() form the same pair.
SRString::SRString(unsigned int v) : text(format("%d", static_cast<int>(v))) {}
SRString::SRString(long long v) : text(format("%lld", v)) {}
SRString::SRString(unsigned long long v) : text(format("%lld", static_cast<long long>(v))) {}
// "%g" keeps six significant digits, so 0.12345678 is stored as "0.123457" and asFloat() returns
// the shorter value.
SRString::SRString(float v) : text(format("%g", static_cast<double>(v))) {}
SRString::SRString(double v) : text(format("%lg", v)) {}
SRString::SRString(const char *s) : text(dup(s)) {}
SRString::SRString(const SRString &other) : text(dup(other.text)) {}
SRString::~SRString() { std::free(text); }

SRString &SRString::operator=(const SRString &other) { return *this = other.text; }

SRString &SRString::operator=(const char *s) {
    char *n = dup(s);  // s may point into our own buffer
    std::free(text);
    text = n;
    return *this;
}

// Reads the number at the start of the text and ignores what follows: "12ab" gives 12. Text
// without a leading number leaves v at 0.
int SRString::asInt() const {
    int v = 0;
    std::sscanf(text, "%d", &v);
    return v;
}
unsigned int SRString::asUint() const {
    int v = 0;
    std::sscanf(text, "%d", &v);
    return static_cast<unsigned int>(v);
}
long long SRString::asInt64() const {
    long long v = 0;
    std::sscanf(text, "%lld", &v);
    return v;
}
unsigned long long SRString::asUint64() const {
    long long v = 0;
    std::sscanf(text, "%lld", &v);
    return static_cast<unsigned long long>(v);
}
float SRString::asFloat() const {
    float v = 0;
    std::sscanf(text, "%f", &v);
    return v;
}
double SRString::asDouble() const {
    double v = 0;
    std::sscanf(text, "%lg", &v);
    return v;
}

char SRString::operator[](unsigned index) const { return index < length() ? text[index] : '\0'; }

SRString SRString::operator+(const char *s) const {
    SRString r;
    // The default constructor has already allocated an empty buffer, which would leak if
    // concat()'s result simply replaced it.
    std::free(r.text);
    r.text = concat(text, s ? s : "");
    return r;
}
SRString SRString::operator+(const SRString &s) const { return *this + s.text; }

SRString &SRString::operator+=(const char *s) {
    // The joined text is built before the old buffer is freed, so appending a string to itself
    // works.
    char *n = concat(text, s ? s : "");
    std::free(text);
    text = n;
    return *this;
}
SRString &SRString::operator+=(const SRString &s) { return *this += s.text; }

// Adds up the bytes, so order does not count: "ab" and "ba" both give 195. Equal hashes therefore
// do not mean equal strings.
uint32_t SRString::hashValue() const {
    uint32_t sum = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) sum += *p;
    return sum;
}

// The array comes from new[], so the caller releases it with delete[]. A null entry becomes an
// empty string.
SRString *SRString::List(const char **strings, unsigned count) {
    SRString *list = new SRString[count];
    for (unsigned i = 0; i < count; ++i) list[i] = strings[i];
    return list;
}

SRPath::SRPath(const SRString &path)
    : itsComponentCount(0),
      itsDirectoryFlag(0),
      itsPath(path),
      itsComponents(nullptr),
      itsComponentsOwned(false) {}

SRPath::~SRPath() { reset(); }

// After parse() the components point into itsPath and only the array is freed; after commonCopy()
// each component is a separate copy and is freed too.
void SRPath::reset() {
    if (itsComponents) {
        if (itsComponentsOwned)
            for (uint32_t i = 0; i < itsComponentCount; ++i) std::free(itsComponents[i]);
        std::free(itsComponents);
        itsComponents = nullptr;
        itsComponentCount = 0;
    }
    itsComponentsOwned = false;
}

// "/a/b/c" gives parent "/a/b" and last name "c"; "/a/b/" sets the directory flag, gives parent
// "/a/b" and leaves the last name empty.
void SRPath::parse() {
    reset();
    itsLastName = "";
    itsDirectoryFlag = 0;
    if (itsPath == "/") {
        itsParentDirectory = "/";
        itsDirectoryFlag = 1;
        return;
    }
    itsParentDirectory = "";
    unsigned len = itsPath.length();
    if (len == 0) return;
    const char *p = itsPath;
    uint32_t n = 0;
    for (unsigned i = 0; i < len; ++i) n += p[i] == '/';
    if (p[len - 1] == '/') {
        n -= 1;
        itsDirectoryFlag = 1;
    }
    if (p[0] != '/') n += 1;
    if (n == 0) return;
    itsParentDirectory = "/";
    // The count from the slashes is exact only without empty names; the
    // tokenizing below stores at most n pieces, so a "//" never overruns.
    itsComponents = static_cast<char **>(std::calloc(n, sizeof(char *)));
    uint32_t i = 0;
    char *save = nullptr;
    // strtok_r overwrites the slashes in itsPath with zero bytes, and the components point into
    // that buffer, so itsPath must not be reassigned while they are in use.
    for (char *piece = strtok_r(itsPath, "/", &save); piece && i < n;
         piece = strtok_r(nullptr, "/", &save)) {
        ++i;
        if (itsDirectoryFlag || i < n) {
            itsParentDirectory += piece;
            if ((itsDirectoryFlag && i < n) || (!itsDirectoryFlag && i + 1 < n))
                itsParentDirectory += "/";
        } else {
            itsLastName = piece;
        }
        itsComponents[i - 1] = piece;
    }
    itsComponentCount = i;
}

// Joins the components from index n on: for "/a/b/c", beyond(1) is "/b/c". An n past the last
// component gives "/".
SRString SRPath::beyond(unsigned n) const {
    SRString r("/");
    if (itsComponentCount != 0 && n < itsComponentCount) {
        r += itsComponents[n];
        for (unsigned i = n + 1; i < itsComponentCount; ++i) {
            r += "/";
            r += itsComponents[i];
        }
    }
    return r;
}

// The source's components may point into its own path buffer, so each is duplicated and marked as
// owned. A source without components leaves this object unchanged.
void SRPath::commonCopy(const SRPath &other) {
    if (!other.itsComponents) return;
    reset();
    itsComponentCount = other.itsComponentCount;
    itsComponents = static_cast<char **>(std::calloc(itsComponentCount, sizeof(char *)));
    for (uint32_t i = 0; i < itsComponentCount; ++i)
        itsComponents[i] = strdup(other.itsComponents[i]);
    itsComponentsOwned = true;
}
