# peers/ proto: the peer protocol over librelay and the sending of command
# groups to peers (included from the hubd folder).
add_library(hubd_peerproto STATIC peers/proto.cc peers/send.cc peers/check.cc peers/recv.cc)
target_link_libraries(hubd_peerproto PUBLIC hubd_events relay)
