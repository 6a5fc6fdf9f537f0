// Interface of the variant serializers: load a tree from, and save it to, the input or output
// named by a parameter list.
#pragma once

namespace KivLegacy {

class CQxVariant;

class IQxSerializer {
public:
    virtual int Load(CQxVariant& out, const CQxVariant& parameters) = 0;
    virtual int Save(CQxVariant& parameters, const CQxVariant& in) = 0;
    virtual ~IQxSerializer() = default;
};

} // namespace KivLegacy
