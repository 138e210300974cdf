// A folder the layer table does not know: the checker asks for its place.
#pragma once
