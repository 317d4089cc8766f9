// AutoPasswordEx: the library's holder of one byte buffer for the length of one call, with the
// conversion between bytes and hexadecimal text. Owns `data` (from new[]) and wipes it before
// releasing it. Never shared between threads; never copied.
#ifndef RSAAPI_CIPHER_HEX_BUFFER_H
#define RSAAPI_CIPHER_HEX_BUFFER_H

class AutoPasswordEx {
public:
    AutoPasswordEx() = default;
    ~AutoPasswordEx();
    AutoPasswordEx(const AutoPasswordEx&) = delete;
    AutoPasswordEx& operator=(const AutoPasswordEx&) = delete;

    // Turns the bytes into lowercase hexadecimal text in place: 2 x length digits and a NUL that
    // `length` does not count. An empty record (null data) stays empty. If the allocation throws
    // (or the text's length would not fit in a long), the record stays as it was.
    void toHex();

    // Fills an empty record from `len` characters of text: the decoded bytes (length len / 2,
    // upper-case digits accepted, an odd last character ignored after a warning), or a verbatim
    // copy of the whole text (length len) when a pair holds a character that is not a hex digit.
    // Either is followed by a NUL. Precondition: szHexStr is not null and len >= 2.
    void fromHex(const char* szHexStr, long len);

    // Written directly by the block engine, which may put its own new[] buffer here.
    char* data = nullptr;
    long length = 0;

private:
    void release();
};

// The text of fromHex's warning for a text of `len` characters, an odd number, in full.
void oddLengthWarning(long len, char (&text)[100]);

#endif  // RSAAPI_CIPHER_HEX_BUFFER_H
