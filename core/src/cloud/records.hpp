#pragma once
// Every record the service client reads or writes.
#include "cloud/records_jobs.hpp"
#include "cloud/records_library.hpp"
#include "cloud/records_session.hpp"
