/*
 * Connects to the Wayland display, takes the first seat and the first virtual pointer manager the
 * registry announces, and asks that manager for a pointer on that seat. The registry callback
 * fills a Globals on the stack, and the roundtrip has to complete before its two pointers can be
 * relied on. After the request the function only dispatches events, and it returns once
 * dispatching fails.
 */
#include "VirtualPointer.h"

#include <cstdio>
#include <cstring>
#include <wayland-client.h>

// The wlr virtual pointer protocol, whose description no Debian package ships for clients:
// only the request this program sends. The compositor checks it against its own full one.
namespace {

const wl_interface virtualPointerInterface = {"zwlr_virtual_pointer_v1", 1, 0, nullptr, 0, nullptr};
const wl_interface* createTypes[] = {&wl_seat_interface, &virtualPointerInterface};
// In the signature, o is the seat, which the ? lets be null, and n is the new pointer's id.
// createTypes names their interfaces in the same order.
const wl_message managerRequests[] = {{"create_virtual_pointer", "?on", createTypes}};
const wl_interface managerInterface = {
    "zwlr_virtual_pointer_manager_v1", 1, 1, managerRequests, 0, nullptr};
// A request's opcode is its index in managerRequests.
constexpr uint32_t kCreateVirtualPointer = 0;

struct Globals {
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
};

void announced(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (!globals->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
        globals->seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (!globals->manager && std::strcmp(interface, managerInterface.name) == 0)
        globals->manager =
            static_cast<wl_proxy*>(wl_registry_bind(registry, name, &managerInterface, 1));
}

void withdrawn(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {announced, withdrawn};

} // namespace

int holdVirtualPointer() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "parvel-e2e-helper: no Wayland display\n");
        return 1;
    }
    Globals globals;
    wl_registry_add_listener(wl_display_get_registry(display), &registryListener, &globals);
    if (wl_display_roundtrip(display) < 0 || !globals.seat || !globals.manager) {
        std::fprintf(stderr, "parvel-e2e-helper: the compositor offers no virtual pointer\n");
        return 1;
    }
    // The nullptr holds the place of the new id, which libwayland fills in. The request is only
    // queued here; the dispatch loop below flushes it.
    wl_proxy_marshal_flags(globals.manager, kCreateVirtualPointer, &virtualPointerInterface, 1, 0,
                           globals.seat, nullptr);
    // Until the compositor goes away, or someone ends this process.
    while (wl_display_dispatch(display) >= 0) {
    }
    wl_display_disconnect(display);
    return 0;
}
