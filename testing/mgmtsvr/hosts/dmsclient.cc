// A client of this host's hubd for the two-host test, one command a run:
//   dmsclient define CLASS NAME=VALUE...   ->  "errnum=N MESSAGE"
//   dmsclient undefine CLASS SELECTION     ->  "undefined=K errnum=N MESSAGE"
//                                              (each resource, no options)
//   dmsclient count CLASS [SELECTION]      ->  "count=K"
//   dmsclient classset CLASS NAME=NUMBER... ->  "errnum=N MESSAGE"
// Values are texts, those of classset 32-bit unsigned numbers. Exit 0 when
// the calls returned, 1 otherwise.
#include <pv/mc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The message pointer of an answer may be null, and adding a null pointer to a std::string is
// undefined, so it becomes an empty text. The blank after the number stays: a success without a
// message prints as "errnum=0 ".
std::string text(const mc_errnum_t &e) {
    return "errnum=" + std::to_string(e.mc_errnum) + " " +
           (e.mc_error_msg != nullptr ? e.mc_error_msg : "");
}

// Flattens the answer: one response element can carry several handles, and all of them are
// appended to out in the order they came. Returns -1 with out untouched when the call itself
// failed.
int enumerate(mc_sess_hndl_t s, const char *cls, const char *selection,
              std::vector<pv_resource_handle_t> *out) {
    mc_enumerate_rsp_t *e = nullptr;
    pv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(s, &e, &n, cls, selection) != 0) return -1;
    for (pv_uint32_t i = 0; i < n; ++i)
        for (pv_uint32_t k = 0; k < e[i].mc_rsrc_handle_count; ++k)
            out->push_back(e[i].mc_rsrc_handles[k]);
    // The handles were copied by value into out, so they outlive the response freed here.
    mc_free_response_1(e);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dmsclient define|undefine|count|classset CLASS ...\n");
        return 2;
    }
    mc_sess_hndl_t s{};
    if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) != 0) {
        std::printf("no session\n");
        return 1;
    }
    const std::string verb = argv[1];
    const char *cls = argv[2];
    int rc = 0;
    if (verb == "define") {
        // Both vectors are filled before a pointer into them is taken. A growing vector moves its
        // strings, and a short string keeps its characters inside the object, so pointers taken in
        // the first loop could dangle.
        std::vector<std::string> names, values;
        for (int i = 3; i < argc; ++i) {
            const char *eq = std::strchr(argv[i], '=');
            if (eq == nullptr) return 2;
            // The cut is at the first '=', so a value may hold more of them: "A=b=c" gives the
            // name "A" and the value "b=c".
            names.emplace_back(argv[i], static_cast<size_t>(eq - argv[i]));
            values.emplace_back(eq + 1);
        }
        std::vector<mc_attribute_t> attrs(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            attrs[i].mc_at_name = names[i].data();
            attrs[i].mc_at_dtype = PV_CHAR_PTR;
            attrs[i].mc_at_value.ptr_char = values[i].data();
        }
        mc_define_rsrc_rsp_t *d = nullptr;
        rc = mc_define_resource_bp_1(s, &d, cls, attrs.data(),
                                     static_cast<pv_uint32_t>(attrs.size()), nullptr);
        // rc tells whether the call went through, mc_error whether the resource was accepted. A
        // refused define therefore prints its errnum and still exits with 0.
        if (rc == 0 && d != nullptr) {
            std::printf("%s\n", text(d->mc_error).c_str());
            mc_free_response_1(d);
        }
    } else if (verb == "undefine" && argc == 4) {
        std::vector<pv_resource_handle_t> handles;
        rc = enumerate(s, cls, argv[3], &handles);
        // Keeps the first refusal. The starting text doubles as the mark for "none so far", so it
        // must stay equal to what is compared below.
        std::string first = "errnum=0 ";
        for (const pv_resource_handle_t &h : handles) {
            mc_undefine_rsrc_rsp_t *u = nullptr;
            // A failed call leaves no response to read or free; the remaining handles are still
            // tried and rc remembers the failure.
            if (mc_undefine_resource_bp_1(s, &u, h, nullptr) != 0) {
                rc = 1;
                continue;
            }
            if (u->mc_error.mc_errnum != 0 && first == "errnum=0 ") first = text(u->mc_error);
            mc_free_response_1(u);
        }
        std::printf("undefined=%zu %s\n", handles.size(), first.c_str());
    } else if (verb == "classset" && argc > 3) {
        std::vector<std::string> names;
        std::vector<mc_attribute_t> attrs;
        for (int i = 3; i < argc; ++i) {
            const char *eq = std::strchr(argv[i], '=');
            if (eq == nullptr) return 2;
            names.emplace_back(argv[i], static_cast<size_t>(eq - argv[i]));
            mc_attribute_t a{};
            a.mc_at_dtype = PV_UINT32;
            a.mc_at_value.val_uint32 = static_cast<pv_uint32_t>(std::strtoul(eq + 1, nullptr, 10));
            attrs.push_back(a);
        }
        // Names are linked only now that the names vector has stopped growing.
        for (size_t i = 0; i < attrs.size(); ++i) attrs[i].mc_at_name = names[i].data();
        mc_class_set_rsp_t *c = nullptr;
        rc = mc_class_set_bp_1(s, &c, cls, attrs.data(), static_cast<pv_uint32_t>(attrs.size()));
        if (rc == 0 && c != nullptr) {
            mc_errnum_t e = c->mc_error;
            // The error of the whole request goes first; without one, the loop stops at the first
            // attribute that was refused.
            for (pv_uint32_t i = 0; e.mc_errnum == 0 && i < c->mc_attr_count; ++i)
                e = c->mc_error_attrs[i].mc_error;
            std::printf("%s\n", text(e).c_str());
            mc_free_response_1(c);
        }
    } else if (verb == "count") {
        std::vector<pv_resource_handle_t> handles;
        rc = enumerate(s, cls, argc > 3 ? argv[3] : nullptr, &handles);
        std::printf("count=%zu\n", handles.size());
    } else {
        // Also reached by undefine without exactly one selection and by classset without
        // attributes.
        rc = 2;
    }
    mc_end_session_1(s);
    return rc == 0 ? 0 : 1;
}
