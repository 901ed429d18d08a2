#pragma once
// Resource ids shared by Morvik.rc and the code that reads the resources.
#define IDS_PROJNAME 100
#define IDR_MORVIK_REGISTRY 101
