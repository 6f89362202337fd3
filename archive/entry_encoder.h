// The writer's interface to an entry encoder, which turns an entry's content into its stored
// bytes; archive/entry_encoders.* holds the encoder of the encode-type table's rows.
#pragma once

#include <cstdint>

#include "file/fileobject.h"
#include "kit/object.h"

// Turns an entry's content into its stored bytes for one encode type. The writer owns the
// record around them and the directory entry; an encoder reads and writes in pieces.
class QRISAEntryEncoder : public QSLObject
{
    QSL_DECLARE_CLASS(QRISAEntryEncoder)
public:
    virtual std::uint32_t GetEncodeType() const = 0;
    // Bytes of extra information the entry carries; fixed before the content is stored.
    virtual std::uint32_t GetExtraInfoBytes() const { return 0; }
    // Reads source from its position 0 to its end and writes the stored bytes to out at its
    // current position. *pnContentBytes gets the content length, ptrExtra the extra
    // information (GetExtraInfoBytes() bytes). 0, or a failure status.
    virtual QSLStatus Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes,
                             std::uint8_t* ptrExtra) = 0;
    // The encode type of the bytes that the last Encode stored. An encoder may store a form
    // other than GetEncodeType() when its extra information has the same size (a compressed
    // kind falling back to its uncompressed form); the writer records this one.
    virtual std::uint32_t GetStoredEncodeType() const { return GetEncodeType(); }
};
