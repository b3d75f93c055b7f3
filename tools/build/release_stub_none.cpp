// A stubkit built without a release stub: `stubkit build` needs --stub.
#include "release_stub.h"

EmbeddedFile ReleaseStub() { return {}; }
