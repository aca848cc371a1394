// Readiness of a service for the service manager that started it.
#pragma once

// Tells the service manager that the service is ready, when it asked to be
// told: $NOTIFY_SOCKET names a datagram socket, by path or, beginning with
// '@', in the abstract namespace. 0 when sent or when nobody asked; -1 with
// errno when the name is unusable or the message could not be sent.
int notify_ready() noexcept;
