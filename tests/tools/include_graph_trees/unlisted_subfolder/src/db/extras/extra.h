// A sub-folder is a node of the table like a folder: one the table does not list is refused.
#pragma once
