-- BasicControls: the shared package every program loads first. It gives the
-- program skins small helpers and the scenario runner the end-to-end tests
-- use to drive a program as a user's clicks would.
local package_name, package_folder = ...

local M = {name = package_name, folder = package_folder}
BasicControls = M

-- Attaches fn to an object's event through its attach method (AttachEvent,
-- RegisterUninstallEvent, ...); gives back what the method returns.
function M.attach(object, method, event, fn)
    local attach = object[method]
    if type(attach) ~= "function" then
        error("object has no method " .. tostring(method), 2)
    end
    return attach(object, event, fn)
end

-- Calls fn once after ms milliseconds; gives the timer id.
function M.after(ms, fn)
    return kqlrt.set_timer(ms, fn, true)
end

-- Calls fn every ms milliseconds until it returns false; gives the timer id.
function M.every(ms, fn)
    local id
    id = kqlrt.set_timer(ms, function()
        if fn() == false then
            kqlrt.kill_timer(id)
        end
    end)
    return id
end

-- The scenario named by KQ_SKIN_SCENARIO: a Lua file in the machine root
-- that returns its steps, a list whose entries are functions or
-- {delay = ms, run = function}. Each step runs on a one-shot timer after the
-- one before and receives the program's objects.
local function scenario_path()
    local file = os.getenv("KQ_SKIN_SCENARIO")
    local root = os.getenv("KQ_MACHINE_ROOT")
    if file == nil or file == "" or root == nil then
        return nil
    end
    if file:find("..", 1, true) or file:find("^[/\\]") or file:find(":", 1, true) then
        error("scenario must name a file in the machine root: " .. file)
    end
    return root .. "/" .. file
end

-- Starts the scenario with the program's objects; false when none is set.
function M.run_scenario(objects)
    local path = scenario_path()
    if path == nil then
        return false
    end
    local chunk, message = loadfile(path)
    if chunk == nil then
        error("scenario " .. path .. ": " .. tostring(message))
    end
    local steps = chunk()
    if type(steps) ~= "table" then
        error("scenario " .. path .. " returns no list of steps")
    end
    kqlrt.log("scenario " .. #steps .. " steps")
    local index = 0
    local function next_step()
        index = index + 1
        local step = steps[index]
        if step == nil then
            return
        end
        local delay, run = 10, step
        if type(step) == "table" then
            delay, run = step.delay or 10, step.run
        end
        M.after(delay, function()
            run(objects)
            next_step()
        end)
    end
    next_step()
    return true
end

kqlrt.log("BasicControls loaded from " .. tostring(package_folder))
