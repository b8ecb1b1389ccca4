// Lua for skin scenarios that reach the updater: run_updater_skin() runs
// the updater's own skin (LiveUpdate.skp in the machine root's temporary
// folder) with KQ_SKIN_SCENARIO hidden from it, so the skin's own steps drive
// the update. Put it in front of the scenario's text.
#pragma once

inline constexpr char kRunUpdaterSkinLua[] = R"(
local function run_updater_skin()
    local skin = assert(loadfile(os.getenv("KQ_MACHINE_ROOT") ..
        "/drives/c/Users/test/AppData/Local/Temp/KQUpdate/LiveUpdate.skp"))
    local hidden = setmetatable({getenv = function(name)
        if name == "KQ_SKIN_SCENARIO" then
            return nil
        end
        return os.getenv(name)
    end}, {__index = os})
    setfenv(skin, setmetatable({os = hidden}, {__index = _G}))
    skin()
end
)";
