// Everything a user of the transport needs.
#pragma once

#include "transport/client.h"
#include "transport/conn.h"
#include "transport/message.h"
#include "transport/server.h"
#include "transport/stream.h"
#include "transport/tls.h"
