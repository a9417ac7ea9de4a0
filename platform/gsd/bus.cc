/*
 * Carries one ordered stream of messages and membership changes behind the Bus interface, either
 * over corosync's cpg or over a queue inside the process. In both, send() only hands a message
 * over; the handlers run inside dispatch(), on the caller's thread, so the owner polls fd() and
 * dispatches when it turns readable. A sender gets its own messages back through deliver. The
 * factories return a pointer that the caller owns, and cmap_nodes() is a separate read of
 * corosync's node list.
 */
#include "bus.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <corosync/cmap.h>
#include <corosync/cpg.h>

#include <cstdio>
#include <cstring>
#include <deque>

namespace pv::gsd {

namespace {

class CpgBus : public Bus {
  public:
    explicit CpgBus(Handlers h) : h_(std::move(h)) {}
    // handle_ is 0 when cpg_model_initialize failed, and then there is nothing to give back.
    // cpg_bus() relies on this when it deletes a bus whose open() failed.
    ~CpgBus() override {
        if (handle_) {
            cpg_leave(handle_, &name_);
            cpg_finalize(handle_);
        }
    }
    bool open(const std::string &group) {
        cpg_model_v1_data_t model{};
        model.model = CPG_MODEL_V1;
        model.cpg_deliver_fn = &CpgBus::on_deliver;
        model.cpg_confchg_fn = &CpgBus::on_confchg;
        // The this pointer goes in as the handle's context; the static callbacks get it back
        // through self().
        if (cpg_model_initialize(&handle_, CPG_MODEL_V1,
                                 reinterpret_cast<cpg_model_data_t *>(&model), this) != CS_OK) {
            handle_ = 0;
            return false;
        }
        unsigned int id = 0;
        if (cpg_local_get(handle_, &id) != CS_OK) return false;
        node_ = static_cast<uint16_t>(id);
        // cpg_name carries a length, so no terminator is copied; a longer group name is cut to
        // CPG_MAX_NAME_LENGTH.
        name_.length =
            static_cast<uint32_t>(std::min<std::size_t>(group.size(), CPG_MAX_NAME_LENGTH));
        std::memcpy(name_.value, group.data(), name_.length);
        cs_error_t rc;
        // CS_ERR_TRY_AGAIN is a passing condition: up to 100 tries 10 ms apart, about a second,
        // before open() gives up.
        for (int i = 0; i < 100 && (rc = cpg_join(handle_, &name_)) == CS_ERR_TRY_AGAIN; ++i)
            usleep(10000);
        if (rc != CS_OK) return false;
        return cpg_fd_get(handle_, &fd_) == CS_OK;
    }
    bool send(const std::string &msg) override {
        iovec iov{const_cast<char *>(msg.data()), msg.size()};
        cs_error_t rc;
        // Up to 500 tries 2 ms apart, so a busy corosync can hold the caller here for about a
        // second.
        for (int i = 0; i < 500; ++i) {
            rc = cpg_mcast_joined(handle_, CPG_TYPE_AGREED, &iov, 1);
            if (rc != CS_ERR_TRY_AGAIN) break;
            usleep(2000);
        }
        return rc == CS_OK;
    }
    int fd() const override { return fd_; }
    bool dispatch() override { return cpg_dispatch(handle_, CS_DISPATCH_ALL) == CS_OK; }
    uint16_t node() const override { return node_; }

  private:
    static CpgBus *self(cpg_handle_t h) {
        void *ctx = nullptr;
        cpg_context_get(h, &ctx);
        return static_cast<CpgBus *>(ctx);
    }
    static void on_deliver(cpg_handle_t h, const cpg_name *, uint32_t nodeid, uint32_t, void *msg,
                           size_t len) {
        self(h)->h_.deliver(static_cast<uint16_t>(nodeid),
                            std::string(static_cast<char *>(msg), len));
    }
    static void on_confchg(cpg_handle_t h, const cpg_name *, const cpg_address *members, size_t nm,
                           const cpg_address *left, size_t nl, const cpg_address *joined,
                           size_t nj) {
        const Handlers &hs = self(h)->h_;
        if (hs.confchg_daemons) {
            auto peers = [](const cpg_address *a, size_t n) {
                std::vector<Peer> v;
                for (size_t i = 0; i < n; ++i)
                    v.push_back({static_cast<uint16_t>(a[i].nodeid), a[i].pid});
                return v;
            };
            hs.confchg_daemons(peers(members, nm), peers(left, nl), peers(joined, nj));
            return;
        }
        auto ids = [](const cpg_address *a, size_t n) {
            std::vector<uint16_t> v;
            for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(a[i].nodeid));
            return v;
        };
        hs.confchg(ids(members, nm), ids(left, nl), ids(joined, nj));
    }

    Handlers h_;
    cpg_handle_t handle_ = 0;
    cpg_name name_{};
    int fd_ = -1;
    uint16_t node_ = 0;
};

class SoloBus : public Bus {
  public:
    SoloBus(uint16_t node, Handlers h) : h_(std::move(h)), node_(node) {
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        first_ = true;
        // Makes the fd readable right away, so that the first dispatch comes without any send and
        // reports the membership.
        uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
    ~SoloBus() override { close(fd_); }
    bool send(const std::string &msg) override {
        q_.push_back(msg);
        uint64_t one = 1;
        return write(fd_, &one, sizeof one) == sizeof one;
    }
    int fd() const override { return fd_; }
    bool dispatch() override {
        // One read zeroes the counter however many sends raised it, so the loop below has to drain
        // the whole queue: three sends may bring just one dispatch.
        uint64_t n;
        (void)!read(fd_, &n, sizeof n);
        if (first_) {
            first_ = false;
            if (h_.confchg_daemons) {
                Peer me{node_, static_cast<uint32_t>(getpid())};
                h_.confchg_daemons({me}, {}, {me});
            } else {
                h_.confchg({node_}, {}, {node_});
            }
        }
        // A handler may call send() from inside deliver: the message joins the queue and goes out
        // in this same loop, and the raised counter brings one more dispatch.
        while (!q_.empty()) {
            std::string m = std::move(q_.front());
            q_.pop_front();
            h_.deliver(node_, m);
        }
        return true;
    }
    uint16_t node() const override { return node_; }

  private:
    Handlers h_;
    uint16_t node_;
    int fd_;
    bool first_;
    std::deque<std::string> q_;
};

}  // namespace

Bus *cpg_bus(const std::string &group, Bus::Handlers h) {
    auto *b = new CpgBus(std::move(h));
    if (!b->open(group)) {
        delete b;
        return nullptr;
    }
    return b;
}

Bus *solo_bus(uint16_t node, Bus::Handlers h) { return new SoloBus(node, std::move(h)); }

std::vector<NodeAddr> cmap_nodes() {
    std::vector<NodeAddr> v;
    cmap_handle_t h;
    if (cmap_initialize(&h) != CS_OK) return v;
    for (int i = 0; i < 2049; ++i) {
        char key[CMAP_KEYNAME_MAXLEN];
        uint32_t id;
        std::snprintf(key, sizeof key, "nodelist.node.%d.nodeid", i);
        // Indexes are tried from 0 up, and the first one without a nodeid ends the list.
        if (cmap_get_uint32(h, key, &id) != CS_OK) break;
        std::snprintf(key, sizeof key, "nodelist.node.%d.ring0_addr", i);
        char *addr = nullptr;
        // A node without a ring0_addr is passed over, and so is one whose address is not dotted
        // IPv4; host names are not resolved.
        if (cmap_get_string(h, key, &addr) != CS_OK) continue;
        in_addr a{};
        if (inet_pton(AF_INET, addr, &a) == 1) v.push_back({static_cast<uint16_t>(id), a.s_addr});
        free(addr);
    }
    cmap_finalize(h);
    return v;
}

}  // namespace pv::gsd
