// Lookup and update of keys in sections of the settings file "Config.ini".
#pragma once
