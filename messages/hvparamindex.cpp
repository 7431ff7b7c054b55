/*
 * Lists the addresses of a map's keys once, then answers each index from that list until a reset
 * drops it.
 */
#include "hvparamindex.h"

#include "hvmsgwalk.h"

HvParamIndex& HvParamIndex::operator=(const HvParamIndex&) noexcept
{
    reset();
    return *this;
}

HvParamIndex& HvParamIndex::operator=(HvParamIndex&& other) noexcept
{
    reset();
    // The source's map may have been moved away too, so its pointers must not outlive this.
    other.reset();
    return *this;
}

const std::string& HvParamIndex::nameAt(const picojson::object& params, std::size_t index) const
{
    if (!names) {
        auto built = std::make_unique<std::vector<const std::string*>>();
        built->reserve(params.size());
        for (const auto& param : params) {
            built->push_back(&param.first);
        }
        hvMsgCountWalk(params.size());
        names = std::move(built);
    }
    return *(*names)[index];
}
