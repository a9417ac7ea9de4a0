#include <pv/vok_cfmfile.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rewrite.h"

namespace {

// A name written into a line must read back as the one token it is: blanks
// or a line break in it would write other lines than the one asked for.
bool one_token(const char *s) {
    if (s == nullptr || *s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (std::isspace(static_cast<unsigned char>(*s)) ||
            std::iscntrl(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

}  // namespace

CFMFileBase::CFMFileBase(const char *path, const vok::EditorHooks &hooks)
    : _input_file_name(path != nullptr ? path : ""), _hooks(hooks) {}

CFMFileBase::~CFMFileBase() = default;

int CFMFileBase::_aquireFiles() {
    _file = std::make_unique<vok::FileRewrite>(_input_file_name, _hooks);
    if (_file->open_locked(1, true) != 0) {
        _file.reset();
        return 1;
    }
    _guard = std::unique_lock<std::mutex>(_file_mutex, std::try_to_lock);
    if (!_guard.owns_lock() || !_file->read_all(&_old_text)) {
        _file.reset();
        if (_guard.owns_lock()) _guard.unlock();
        return 1;
    }
    _new_text_p = std::make_unique<vok::TextPieces>();
    return 0;
}

int CFMFileBase::_processFile(bool adding) {
    int count = 0;
    size_t pos = 0;
    std::string_view line;
    while (vok::next_line(_old_text, &pos, &line)) {
        bool has_break = line.back() == '\n';
        _currentLine.assign(line.substr(0, line.size() - (has_break ? 1 : 0)));
        bool hit = _line_matches();
        if (hit) ++count;
        if (!hit || adding) _new_text_p->view(line);
    }
    return count;
}

void CFMFileBase::_appendLine(const std::string &line) {
    if (!_new_text_p->empty() && _new_text_p->back() != '\n') _new_text_p->own("\n");
    _new_text_p->own(line + "\n");
}

int CFMFileBase::_releaseFiles() {
    int rc = 0;
    if (!_file->write_new(*_new_text_p) || _file->swap(&_backup_file_created, true) != 0) rc = 2;
    _file.reset();
    if (_guard.owns_lock()) _guard.unlock();
    _new_text_p = std::make_unique<vok::TextPieces>();
    _old_text.clear();
    return rc;
}

CFD_ConfFile::CFD_ConfFile(const char *path, const vok::EditorHooks &hooks)
    : CFMFileBase(path, hooks) {}

bool CFD_ConfFile::_get_token() {
    // The token can be no longer than the line it comes from.
    std::vector<char> tok(_currentLine.size() + 1);
    if (std::sscanf(_currentLine.c_str(), "\t* root=%s", tok.data()) != 1) return false;
    _token = tok.data();
    return true;
}

bool CFD_ConfFile::_line_matches() { return _get_token() && _token == _hostname; }

int CFD_ConfFile::AddEntry(const char *host) {
    if (!one_token(host)) return 4;
    if (_aquireFiles() != 0) return 1;
    _hostname = host;
    if (_processFile(true) == 0) _appendLine("\t* root=" + _hostname);
    return _releaseFiles();
}

int CFD_ConfFile::RemoveEntry(const char *host) {
    if (!one_token(host)) return 4;
    if (_aquireFiles() != 0) return 1;
    _hostname = host;
    int count = _processFile(false);
    int rc = _releaseFiles();
    if (rc != 0) return rc;
    return count == 1 ? 0 : 3;
}

CF_MainFile::CF_MainFile(const char *path, const vok::EditorHooks &hooks)
    : CFMFileBase(path, hooks) {}

bool CF_MainFile::_get_token() {
    std::vector<char> a(_currentLine.size() + 1), b(_currentLine.size() + 1);
    return std::sscanf(_currentLine.c_str(), "\t%s = ( %s )", a.data(), b.data()) == 2;
}

bool CF_MainFile::_line_matches() {
    if (!_get_token()) return false;
    std::string server = "\tserver = ( " + _server + " )";
    std::string domain = "\tdomain = ( " + _domain + " )";
    if (_currentLine.compare(0, server.size(), server) == 0) {
        _server_matched = true;
        return true;
    }
    if (_currentLine.compare(0, domain.size(), domain) == 0) {
        _domain_matched = true;
        return true;
    }
    return false;
}

int CF_MainFile::AddEntry(const char *server, const char *domain) {
    if (!one_token(server) || !one_token(domain)) return 5;
    if (_aquireFiles() != 0) return 1;
    _server_matched = _domain_matched = false;
    _server = server;
    _domain = domain;
    int count = _processFile(true);
    std::string sline = "\tserver = ( " + _server + " )";
    std::string dline = "\tdomain = ( " + _domain + " )";
    if (count == 0) {
        _appendLine(sline);
        _appendLine(dline);
    } else if (count == 1) {
        _appendLine(_server_matched ? dline : sline);
    }
    return _releaseFiles();
}

int CF_MainFile::RemoveEntry(const char *server, const char *domain) {
    if (!one_token(server) || !one_token(domain)) return 5;
    if (_aquireFiles() != 0) return 1;
    _server = server;
    _domain = domain;
    int count = _processFile(false);
    int rc = _releaseFiles();
    if (rc != 0) return rc;
    return count >= 2 ? 0 : count == 1 ? 3 : 4;
}
