#include "rt/http_client.hpp"
