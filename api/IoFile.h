// Copy, move and delete for devices whose files span more than one file on disk.
#pragma once

#include <string>

namespace Kiv {

class IoFile {
public:
    virtual bool copyFile(const std::string& source, const std::string& target, bool overwrite) = 0;
    virtual bool moveFile(const std::string& source, const std::string& target) = 0;
    virtual bool deleteFile(const std::string& name) const = 0;

protected:
    ~IoFile() = default;
};

} // namespace Kiv
