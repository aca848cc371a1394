// What our libtovix-user offers beyond the device's interface
// (platform/tovix.h): the connect it makes its connections with, which a
// test may replace with one of its own.
#pragma once

#include <sys/socket.h>

// As connect(2). nullptr gives connect(2) again.
using tovix_connect_fn = int (*)(int fd, const sockaddr *address, socklen_t length);
void tovix_client_set_connect(tovix_connect_fn connect_with);
