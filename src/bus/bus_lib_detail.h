// Helpers of the media lists of a bus (bus_lib*.cc).
#pragma once

#include "bus.h"

namespace bus_lib_detail {

inline lib_object *obj(lib_object_list &l, int i) {
    return l.items[size_t(i)].get();
}

// An object named exactly as the id wins over one named by its '#' variant.
inline lib_object *find_obj(const lib_object_list &l, const char *id) {
    if (lib_object *o = lib_object_list_find_exact(&l, id)) return o;
    int i = lib_object_list_find_object(&l, id);
    return i >= 0 ? l.items[size_t(i)].get() : nullptr;
}

}  // namespace bus_lib_detail
