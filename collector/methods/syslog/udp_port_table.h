// The kernel's tables of bound UDP sockets (/proc/net/udp and udp6): who
// else holds a port.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Whether every UDP socket bound to `port`, IPv4 or IPv6 (an IPv6 socket on
// an IPv4-mapped address takes IPv4 datagrams too), is one of the `count`
// sockets whose inodes are given. Without the tables (no /proc) it cannot
// tell, and says yes.
bool udp_port_only_these(int32_t port, const ino_t inodes[], int count);
