// A folder the tier table does not know: the checker asks for its place.
#pragma once
