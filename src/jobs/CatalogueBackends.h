// The two stores of the disc catalogue, made by `Catalogue::open`.
#pragma once

#include <memory>
#include <string>

class Catalogue;

/// A SQLite file at `path` (made when missing), in WAL mode.
std::unique_ptr<Catalogue> openSqliteCatalogue(const std::string& path);
/// A PostgreSQL database named by the connection URI `uri`.
std::unique_ptr<Catalogue> openPostgresCatalogue(const std::string& uri);
