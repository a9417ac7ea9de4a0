// The cluster sections of the long status: the group services and join
// state, the peer count and the group's state value, the peer connections'
// header, and the grid of the peer daemons.
#include <cstring>
#include <string>

#include "loop/loop.h"
#include "peers/peers.h"

namespace {

// The buffer comes in by reference to the whole array, so sizeof gives 256 and not a pointer's
// size. The result points into the caller's buffer, and the next call with that buffer overwrites
// it.
template <typename... A>
const char *text(char (&buffer)[256], int number, A... args) {
    cat_get_infomsg(buffer, sizeof buffer, number, args...);
    return buffer;
}

// A negative length counts as no state, and a longer state is cut to the struct. What a short
// state does not cover stays zero from the initialisation.
void print_group_state(status_printer print) {
    peer_group_state s{};
    size_t n = cur_group_state_len < 0 ? 0 : static_cast<size_t>(cur_group_state_len);
    std::memcpy(&s, cur_group_state, n < sizeof s ? n : sizeof s);
    // Texts of another writer may lack their ends: cut them to their fields.
    std::string node(s.writer_node, strnlen(s.writer_node, sizeof s.writer_node));
    std::string version(s.cdb_version, strnlen(s.cdb_version, sizeof s.cdb_version));
    char b[256];
    print("\n%s\n", text(b, 14, s.version, s.last_change, s.change_arg, s.state_flags, node.c_str(),
                         version.c_str()));
}

void print_grid(status_printer print) {
    int last = highest_node_seen > node_number ? highest_node_seen : node_number;
    struct Cell {
        std::string number;
        char first = ' ', second = ' ';
    } cells[6];
    int used = 0;
    // Prints the full row of six even when fewer cells are filled, the rest as blanks. With
    // nothing collected it prints no line, so exactly six nodes give one row and no empty one
    // after it.
    auto flush = [&] {
        if (used == 0) return;
        print("%4s %c %c   %4s %c %c   %4s %c %c   %4s %c %c   %4s %c %c   %4s %c %c\n",
              cells[0].number.c_str(), cells[0].first, cells[0].second, cells[1].number.c_str(),
              cells[1].first, cells[1].second, cells[2].number.c_str(), cells[2].first,
              cells[2].second, cells[3].number.c_str(), cells[3].first, cells[3].second,
              cells[4].number.c_str(), cells[4].first, cells[4].second, cells[5].number.c_str(),
              cells[5].first, cells[5].second);
        // Without the reset a short last row would repeat cells of the row before.
        for (Cell &c : cells) c = Cell{};
        used = 0;
    };
    for (int node = 0; node <= last; ++node) {
        int index = peer_node_index(node);
        // A node without an index takes no cell, so the row closes up over gaps in the node
        // numbers.
        if (index < 0) continue;
        Cell &c = cells[used++];
        c.number = std::to_string(node);
        if (node == node_number) {
            c.first = c.second = 'S';
        } else {
            c.first = peer_bit(node_map, index) ? 'I' : 'O';
            // Without the hook a peer counts as having nothing open and shows 'A'.
            bool open = peer_hooks.open_messages != nullptr && peer_hooks.open_messages(node) > 0;
            c.second = open ? 'R' : 'A';
            // Backlevel peers show in lower case: 'I' - 'A' + 'a' gives 'i'.
            if (peer_bit(backlevel_map, index)) {
                c.first = static_cast<char>(c.first - 'A' + 'a');
                c.second = static_cast<char>(c.second - 'A' + 'a');
            }
        }
        if (used == 6) flush();
    }
    flush();
}

}  // namespace

// Prints one section per step, and nothing outside cluster mode, where there is no group to show.
void gsi_status(int step, status_printer print) {
    if (!(hubd_flags & HUBD_CLUSTER_MODE)) return;
    char b[256];
    switch (step) {
        case kStatusGroup:
            print("%s\n", text(b, hubd_flags & HUBD_GS_CONNECTED ? 7 : 8));
            print("%s\n", text(b, hubd_flags & HUBD_JOINED ? 9 : 10));
            break;
        case kStatusPeers:
            print("%s\n", text(b, 13, peer_count));
            print_group_state(print);
            break;
        case kStatusPeerConns:
            print("\n%s\n", text(b, 18));
            print("%s\n", text(b, 19));
            if (peer_hooks.status_peer_conns != nullptr) peer_hooks.status_peer_conns(print);
            break;
        case kStatusGrid:
            print("\n%s\n", text(b, 25));
            print_grid(print);
            break;
    }
}
