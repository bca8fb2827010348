// Which socket of a UDP port's group takes a sender's datagrams. Each sender
// (IPv4 address and UDP port) is given a socket the first time it is seen,
// the sockets taken in turn, and keeps it: a few senders land on different
// sockets, each read by its own thread, and every datagram of one sender
// goes through one socket, in the order it was sent. A hash of the sender
// would put 4 senders on only 2 or 3 of 4 sockets most of the time.
//
// The choice is an eBPF program with a table of the senders seen (the
// 16384 used last are kept, about 1 MiB of kernel memory; one forgotten and
// seen again may be given another socket). Where the kernel refuses it (no
// eBPF, or a process without the privilege to load it), a hash of the
// sender's address and port chooses instead, which keeps each sender on one
// socket but spreads a few of them unevenly.
#pragma once

#include <cstdint>

// Attaches the choice to the group of `first` (a socket bound with
// SO_REUSEPORT, the first of `count`). Returns 0 when senders are taken in
// turn, or the error number of the refused eBPF step when the hash chooses.
// A failure of the hash as well is fatal: "setsockopt(SO_ATTACH_REUSEPORT_CBPF)
// failed: %d".
int udp_spread_attach(int first, int count);

// How many senders a group remembers.
constexpr uint32_t udp_spread_senders = 16384;
