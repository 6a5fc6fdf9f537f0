// Growable byte buffer with a cursor; the lite-variant reader keeps its buffer and position here.
#pragma once

#include <cstdint>

namespace KivLegacy {

enum EQxByteArrayModeOp { ModeOpReplace = 0, ModeOpAppend = 1 };
enum EQxByteArrayModeAlloc { ModeAllocExact = 0, ModeAllocNone = 1, ModeAllocIncrement = 2 };

class CQxByteArray {
public:
    static constexpr unsigned long long DefaultIncrement = 1024;

    CQxByteArray();
    explicit CQxByteArray(unsigned long long increment);
    CQxByteArray(const void* source, unsigned long long length, unsigned long long increment = DefaultIncrement);
    CQxByteArray(const CQxByteArray& other);
    virtual ~CQxByteArray();

    virtual CQxByteArray& operator=(const CQxByteArray& other);
    virtual bool operator==(const CQxByteArray& other) const;
    virtual bool operator!=(const CQxByteArray& other) const;

    // 0 success, -8 only part fitted, -9 nothing fitted, -3 allocation failed.
    virtual int SetData(const void* source, unsigned long long length, EQxByteArrayModeOp op = ModeOpReplace,
                        EQxByteArrayModeAlloc alloc = ModeAllocExact);
    virtual void FreeData();
    virtual void SetIncrement(unsigned long long increment);
    virtual int SetCurrentOffset(unsigned long long offset);
    virtual int SetCurrentOffsetPtr(const void* pointer);
    virtual unsigned long long GetCurrentOffset() const;
    virtual const unsigned char* GetCurrentOffsetPtr() const;
    virtual const unsigned char* GetData() const;
    // Sets the size first when 0 < size <= allocated, for filling the array in place.
    virtual unsigned char* GetData(unsigned long long size);
    virtual unsigned long long GetSize() const;
    virtual void SetSize(unsigned long long size);
    virtual unsigned long long GetAllocated() const;

    unsigned long long GetIncrement() const { return m_nIncrement; }

protected:
    // Takes over a block from CQxAlloc; the old buffer is freed.
    void adoptBlock(unsigned char* block, unsigned long long size, unsigned long long allocated);
    // Gives the block up without freeing it.
    unsigned char* releaseBlock();

    unsigned char* m_pData = nullptr;
    unsigned long long m_nCurrentOffset = 0;
    unsigned long long m_nSize = 0;
    unsigned long long m_nAllocated = 0;
    unsigned long long m_nIncrement = DefaultIncrement;

private:
    int growFor(unsigned long long start, unsigned long long length, EQxByteArrayModeAlloc alloc);
};

} // namespace KivLegacy
