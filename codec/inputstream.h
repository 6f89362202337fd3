// Abstract byte source of the decoder streams.
#pragma once

#include <cstdint>

#include "kit/object.h"

namespace SSystem {

class SInputStream : public QSLObject
{
    QSL_DECLARE_CLASS(SInputStream)
public:
    SInputStream() = default;
    ~SInputStream() override = default;
    // Delivers up to n bytes; fewer only when the data ends or decoding fails, 0 once ended.
    virtual std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) = 0;
};

}  // namespace SSystem
