#ifndef HVPARAMINDEX_H
#define HVPARAMINDEX_H

#include <cstddef>
#include <memory>
#include <picojson.h>
#include <string>
#include <vector>

// The names of a parameter map by their place in its order: a peer chooses how many parameters a
// message has, and a host that lists them by index must not step through the map for each one.
// Built by the first lookup, so a message whose names are never listed pays one pointer. Its
// pointers lead into the map it was built from, so a copy or a move starts without one.
class HvParamIndex
{
public:
    HvParamIndex() = default;
    HvParamIndex(const HvParamIndex&) noexcept { }
    HvParamIndex(HvParamIndex&& other) noexcept { other.reset(); }
    HvParamIndex& operator=(const HvParamIndex&) noexcept;
    HvParamIndex& operator=(HvParamIndex&& other) noexcept;
    ~HvParamIndex() = default;

    // The name at `index` (less than the map's size) of `params`, the map that every lookup since
    // the last reset() was given.
    const std::string& nameAt(const picojson::object& params, std::size_t index) const;
    // For each name added to the map; a changed value keeps its name's place.
    void reset() noexcept { names.reset(); }

private:
    mutable std::unique_ptr<std::vector<const std::string*>> names;
};

#endif
