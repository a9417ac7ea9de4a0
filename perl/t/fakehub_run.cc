// Runs a Perl test script against the scripted fake daemon of the client
// protocol: writes the node's cluster and security files, serves one
// session (the handshake, then the steps below, in the order the script
// sends its commands), runs the script and reports every difference from
// the steps. Arguments: the test mechanism module, then the script's
// command line.
#include <pv/pmsg_value.h>
#include <pv/testing/fakehub_client.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using fakehub::Answer;
using fakehub::Bytes;
using fakehub::Step;

constexpr uint32_t kCode = 0x00010001;

Bytes handle(uint8_t n) {
    Bytes h(20, 0);
    h[0] = n;         // class id n
    h[2] = 1;         // node 1
    h[4] = 0x10 + n;  // id1
    return h;
}

void put(Bytes &b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    memcpy(&b[at], &v, 4);
}

// A query response: the handle, then one attribute "Count" of id 3, an
// int32 of value v.
Answer query_answer(uint8_t h, int32_t v, uint32_t index = 0) {
    Bytes b(88 - 56 + 24, 0);
    memcpy(b.data(), handle(h).data(), 20);
    put(b, 84 - 56, 1);
    uint32_t name = 56 + (uint32_t)b.size();
    const char text[] = "Count";
    b.insert(b.end(), text, text + sizeof text);
    put(b, 88 - 56, name);
    put(b, 92 - 56, 3);
    put(b, 96 - 56, 2);  // int32
    put(b, 104 - 56, (uint32_t)v);
    Answer a;
    a.cmd_index = index;
    a.body = b;
    return a;
}

// Appends a NUL-terminated text and gives its response offset.
uint32_t text(Bytes &b, const std::string &t) {
    uint32_t at = 56 + (uint32_t)b.size();
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
    return at;
}

// A class definition: properties 6, class id 9, no locator, counts 1 to 7,
// one manager "FixtureRM" of keys 1 to 9.
Answer class_definition() {
    Bytes b(128 - 56, 0);
    put(b, 56 - 56, 6);
    uint16_t id = 9;
    memcpy(&b[64 - 56], &id, 2);
    put(b, 76 - 56, HUBCP_NO_OFFSET);
    for (uint32_t i = 0; i < 6; ++i) put(b, 80 - 56 + 4 * i, i + 1);
    put(b, 104 - 56, 7);
    put(b, 112 - 56, 1);
    put(b, 120 - 56, 1);
    put(b, 124 - 56, 9);
    put(b, 60 - 56, text(b, "PV.Fixture"));
    put(b, 68 - 56, text(b, "Fixture"));
    put(b, 72 - 56, text(b, "A test class"));
    put(b, 116 - 56, text(b, "FixtureRM"));
    Answer a;
    a.body = b;
    return a;
}

// A define response: the class name and the new resource's handle.
Answer defined() {
    Bytes b(104 - 56, 0);
    memcpy(&b[80 - 56], handle(4).data(), 20);
    put(b, 76 - 56, text(b, "PV.Fixture"));
    Answer a;
    a.body = b;
    return a;
}

// A set response for handle 2 that refused one attribute, "Name", with
// error 3 and a text.
Answer set_refused() {
    Bytes b(112 - 56, 0);
    memcpy(b.data(), handle(2).data(), 20);
    put(b, 84 - 56, 1);
    put(b, 88 - 56, 3);
    put(b, 92 - 56, HUBCP_NO_OFFSET);
    put(b, 100 - 56, HUBCP_NO_OFFSET);
    put(b, 96 - 56, text(b, "bad value"));
    put(b, 108 - 56, text(b, "Name"));
    Answer a;
    a.body = b;
    return a;
}

// The actions of class 9: one action "Go" of id 5, properties 2, time-out
// 30, permissions 4 and varieties 1 to 3.
Answer class_actions() {
    Bytes b(112 - 56, 0);
    uint16_t id = 9;
    memcpy(&b[0], &id, 2);
    put(b, 60 - 56, 1);
    const uint32_t e = 64 - 56;
    put(b, e, 2);
    put(b, e + 12, HUBCP_NO_OFFSET);
    put(b, e + 16, HUBCP_NO_OFFSET);
    put(b, e + 20, 5);
    put(b, e + 24, 104);
    put(b, e + 28, 1);
    put(b, e + 32, 30);
    put(b, e + 36, 4);
    put(b, 104 - 56, 1);
    put(b, 108 - 56, 3);
    put(b, e + 4, text(b, "Go"));
    put(b, e + 8, text(b, "Go now"));
    Answer a;
    a.body = b;
    return a;
}

// A class query response: the class name and one attribute "Count" = 11.
Answer class_query_answer() {
    Answer a = query_answer(0, 11);
    put(a.body, 76 - 56, text(a.body, "PV.Fixture"));
    return a;
}

// A refresh response: the class name alone.
Answer refreshed() {
    Bytes b(80 - 56, 0);
    put(b, 76 - 56, text(b, "PV.Fixture"));
    Answer a;
    a.body = b;
    return a;
}

// An action answer with two structured data results, {int32 7, "ok"} and
// {uint32 3}, in the response's data area: for a resource action the
// handle h leads the body, for a class action the class name.
Answer action_answer(uint8_t h, bool class_action) {
    auto make = [](pv_uint32_t n) {
        auto *sd = static_cast<pv_structured_data_t *>(calloc(1, 8 + 16 * n));
        sd->element_count = n;
        return sd;
    };
    pv_structured_data_t *first = make(2), *second = make(1);
    first->elements[0].data_type = PV_INT32;
    first->elements[0].value.val_int32 = 7;
    first->elements[1].data_type = PV_CHAR_PTR;
    first->elements[1].value.ptr_char = const_cast<char *>("ok");
    second->elements[0].data_type = PV_UINT32;
    second->elements[0].value.val_uint32 = 3;
    const pv_structured_data_t *sds[2] = {first, second};
    pv_pmsg_len_t sizes[2] = {0, 0};
    for (int i = 0; i < 2; ++i) pv_pmsg_size_conv_protocol_sd_1(0, sds[i], &sizes[i]);
    Bytes b(104 - 56, 0);
    if (!class_action) memcpy(b.data(), handle(h).data(), 20);
    put(b, 84 - 56, 2);
    uint32_t area = 56 + (uint32_t)b.size();
    uint32_t length = (sizes[0] + sizes[1] + 7u) & ~7u;
    b.resize(b.size() + length, 0);
    pv_pmsg_off_t at = 0;
    for (int i = 0; i < 2; ++i) {
        pv_pmsg_value_t slot{};
        pv_pmsg_build_conv_protocol_sd_1(nullptr, sds[i], &slot, &b[area - 56], length, &at);
        memcpy(&b[88 - 56 + 8 * i], &slot, 8);
    }
    free(first);
    free(second);
    if (class_action) put(b, 76 - 56, text(b, "PV.Fixture"));
    Answer a;
    a.body = b;
    a.data_offset = area;
    a.data_length = length;
    return a;
}

bool holds(const Bytes &b, const std::string &t) {
    return std::search(b.begin(), b.end(), t.begin(), t.end() + 1) != b.end();
}

void security_files(const char *mpm) {
    fakehub::write_cluster_files("cid1");
    std::filesystem::create_directories("/var/pv/mods");
    std::filesystem::copy_file(mpm, "/var/pv/mods/alpha.mpm");
    std::filesystem::create_directories("/usr/sbin/pavo/cfg");
    for (const char *f : {"/var/pv/cfg/pvsec.cfg", "/usr/sbin/pavo/cfg/pvsec.cfg"}) {
        char line[128];
        snprintf(line, sizeof line, "10 alpha 0x%x /var/pv/mods/alpha.mpm \n", kCode);
        std::ofstream(f) << line;
        chmod(f, 0644);
    }
    for (const char *p :
         {"/var/pv", "/var/pv/cfg", "/var/pv/mods", "/usr/sbin/pavo", "/usr/sbin/pavo/cfg"})
        chmod(p, 0755);
    chmod("/var/pv/mods/alpha.mpm", 0755);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fakehub_run MPM COMMAND...\n");
        return 2;
    }
    security_files(argv[1]);
    std::vector<Step> script = fakehub::handshake(kCode);
    Answer listing;
    listing.body = fakehub::enumerate_body(handle(1), "PV.Fixture", {handle(2), handle(3)});
    Answer unknown;
    unknown.body = fakehub::enumerate_body(handle(1), "", {});
    unknown.errnum = 1;
    unknown.args = {fakehub::ErrArg{true, "No.Such", 0}};
    script.push_back(Step{{HUBCP_CMD_ENUMERATE_RESOURCES}, {listing}});
    script.push_back(Step{{HUBCP_CMD_ENUMERATE_RESOURCES}, {unknown}});
    script.push_back(Step{{HUBCP_CMD_QUERY_P_SELECT},
                          {[] {
                               Answer a = query_answer(2, 7);
                               a.flags = 0;  // more to come
                               return a;
                           }(),
                           query_answer(3, -1)}});
    script.push_back(Step{{HUBCP_CMD_QUERY_P_HANDLE}, {query_answer(2, 7)}});
    script.push_back(Step{{HUBCP_CMD_QDEF_RESOURCE_CLASS}, {class_definition()}});
    const size_t define_step = script.size();
    script.push_back(Step{{HUBCP_CMD_DEFINE_RESOURCE}, {defined()}});
    script.push_back(Step{{HUBCP_CMD_SET_HANDLE}, {set_refused()}});
    script.push_back(Step{{HUBCP_CMD_QDEF_ACTIONS}, {class_actions()}});
    script.push_back(Step{{HUBCP_CMD_ENUMERATE_RESOURCES}, {listing}});
    script.push_back(Step{{HUBCP_CMD_CLASS_QUERY_D}, {class_query_answer()}});
    script.push_back(Step{{HUBCP_CMD_REFRESH_CONFIG}, {refreshed()}});
    script.push_back(Step{{HUBCP_CMD_UNDEFINE_RESOURCE}, {defined()}});
    const size_t action_step = script.size();
    script.push_back(Step{{HUBCP_CMD_INVOKE_ACTION}, {action_answer(2, false)}});
    script.push_back(Step{{HUBCP_CMD_INVOKE_CLASS_ACTION}, {action_answer(0, true)}});
    fakehub::FakeHub hub(script);
    hub.listen_local();
    hub.start();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        perror("exec");
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (!hub.finish()) {
        fprintf(stderr, "the fake daemon did not end\n");
        rc = rc ? rc : 1;
    }
    std::vector<fakehub::Received> got = hub.received();
    // The attribute hash reached the daemon as the attribute Name = "xylophone".
    if (rc == 0 && (got.size() <= define_step || got[define_step].commands.empty() ||
                    !holds(got[define_step].commands[0], "Name") ||
                    !holds(got[define_step].commands[0], "xylophone"))) {
        fprintf(stderr, "the define command did not carry the attribute Name = \"xylophone\"\n");
        rc = 1;
    }
    // The action went by name with the script's input.
    if (rc == 0 && (got.size() <= action_step + 1 || got[action_step].commands.empty() ||
                    !holds(got[action_step].commands[0], "Go") ||
                    !holds(got[action_step + 1].commands[0], "Reset"))) {
        fprintf(stderr, "the action commands did not name the actions Go and Reset\n");
        rc = 1;
    }
    for (const std::string &p : hub.problems()) {
        fprintf(stderr, "fake daemon: %s\n", p.c_str());
        rc = rc ? rc : 1;
    }
    return rc;
}
