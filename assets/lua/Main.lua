-- The server's main script: it declares the console commands and their
-- aliases. It runs at start-up and again on every reload, in the same Lua
-- state, so it first clears what an earlier run declared.
--
-- Any connected player can run any command declared here (security levels
-- are shown, not enforced). No command may therefore run Lua code given to
-- it, read or write files, or stop the server.

ServerCommander:ClearLuaCommands()
ServerCommander:ClearAllAliases()

-- Declares a command and the global function that runs it.
local function command(name, description, numParams, run)
    ServerCommander:AddServerCommand(
        ServerCommand(name, description, numParams, ServerCommand.SecurityLevel0))
    _G[name] = run
end

command("help", "Lists the server commands", 0, function(connector)
    ServerCommander:ListServerCommands(connector)
end)

command("reload", "Runs the main script again", 0, function(connector)
    ServerCommander:ReloadLuaScripts(connector)
end)

command("echo", "Prints its argument back", 1, function(connector, text)
    connector:Print(text)
end)

command("whoami", "Shows the sender's GUID", 0, function(connector)
    connector:Print("Your GUID is " .. connector:GetGUID())
end)

command("add", "Adds two numbers", 2, function(connector, a, b)
    local x, y = tonumber(a), tonumber(b)
    if x == nil or y == nil then
        connector:Print("Both arguments must be numbers")
    else
        connector:Print(tostring(x + y))
    end
end)

-- A message is at most as long as a console line.
local kMaxAnnouncementBytes = 127

-- The UTF-8 character that starts at byte i of text: its code point and its
-- length in bytes; nil when the bytes there are no well-formed character.
local function utf8At(text, i)
    local b = text:byte(i)
    if b < 0x80 then return b, 1 end
    local length, code, least
    if b >= 0xC2 and b <= 0xDF then
        length, code, least = 2, b - 0xC0, 0x80
    elseif b >= 0xE0 and b <= 0xEF then
        length, code, least = 3, b - 0xE0, 0x800
    elseif b >= 0xF0 and b <= 0xF4 then
        length, code, least = 4, b - 0xF0, 0x10000
    else
        return nil
    end
    for k = 1, length - 1 do
        local c = text:byte(i + k)
        if c == nil or c < 0x80 or c > 0xBF then return nil end
        code = code * 64 + (c - 0x80)
    end
    if code < least or code > 0x10FFFF or (code >= 0xD800 and code <= 0xDFFF) then return nil end
    return code, length
end

-- Characters that break a line or turn the direction of the text after them:
-- the C0 and C1 controls and DEL, the Unicode line and paragraph separators
-- and the bidirectional marks, embeddings, overrides and isolates.
local function movesText(code)
    return code < 0x20 or (code >= 0x7F and code <= 0x9F) or code == 0x061C or code == 0x200E
        or code == 0x200F or (code >= 0x2028 and code <= 0x202E) or (code >= 0x2066 and code <= 0x2069)
end

-- The text with each such character, and each byte that is not part of a
-- well-formed UTF-8 character, replaced by "?".
local function printable(text)
    local parts = {}
    local i = 1
    while i <= #text do
        local code, length = utf8At(text, i)
        if code == nil then
            parts[#parts + 1] = "?"
            i = i + 1
        else
            parts[#parts + 1] = movesText(code) and "?" or text:sub(i, i + length - 1)
            i = i + length
        end
    end
    return table.concat(parts)
end

-- Shows a player's message on the server's console, on one line of its own
-- and no longer than a line that the operator types, so that a message can
-- neither start lines of its own nor pass for the server's own output.
command("announce", "Shows a message on the server's console", 1, function(connector, text)
    if #text > kMaxAnnouncementBytes then
        connector:Print("Not announced: a message may have at most " .. kMaxAnnouncementBytes .. " bytes")
        return
    end
    ServerCommander:WriteConsoleMessageLine("Announcement: " .. printable(text))
    connector:Print("Announced")
end)

command("servertime", "Shows the server's clock", 0, function(connector)
    connector:Print(os.date("!%Y-%m-%d %H:%M:%S UTC"))
end)

-- The connected players, by their GUIDs as the join lines show them. A
-- player may leave during the walk; its handle then raises an error, which
-- is caught.
command("players", "Lists the connected players", 0, function(connector)
    local guids = {}
    for player in EntityManager.Players do
        local ok, guid = pcall(player.GetGUID, player)
        if ok then guids[#guids + 1] = guid end
    end
    local text = #guids .. " player(s)"
    if #guids > 0 then text = text .. ": " .. table.concat(guids, ", ") end
    connector:Print(text)
end)

-- Physics boxes are never removed, and any player can run any command, so
-- one run of the server drops at most kMaxBoxes of them (the count survives
-- reloads: it lives in a global).
local kMaxBoxes = 64
boxesDropped = boxesDropped or 0

command("box", "Drops a physics box above the first player", 0, function(connector)
    if boxesDropped >= kMaxBoxes then
        connector:Print("No box dropped: " .. kMaxBoxes .. " have been dropped, the most there may be")
    elseif not ServerInstance:SpawnPhysicsEntity() then
        connector:Print("No box dropped: there is no player to drop it above")
    else
        boxesDropped = boxesDropped + 1
        connector:Print("Box " .. boxesDropped .. " of " .. kMaxBoxes .. " dropped")
    end
end)

-- The design methods return the text of what they did (how many of the
-- design's bricks landed or were taken out, or why nothing was), which is
-- the answer.
command("testdesign", "Places the test design at its cell", 0, function(connector)
    connector:Print(ServerInstance:ImportTestLXFML())
end)

command("import", "Places a Base64 LXFML design beside your player (players only)", 1,
    function(connector, text)
        connector:Print(ServerInstance:ImportBase64LXFML(connector, text))
    end)

command("undo", "Takes your last imported design out again (players only)", 0, function(connector)
    connector:Print(ServerInstance:UndoImportLXFML(connector))
end)

-- A held item: a gust of wind that pushes its player for a few seconds and
-- then stops. A player's link to its item is weak, so the script keeps every
-- gust that blows in activeGusts (one per player, by its GUID's text: two
-- players may share a GUID number) and lets it go when it has blown out.
if Gust == nil then
    class "Gust" (Item)
end

local kGustPush = Vector3(0.02, 0, 0.01)  -- added to every move of the player
local kGustSeconds = 3

function Gust:__init(key)
    Item.__init(self)
    self.key = key
    self.left = kGustSeconds
end

function Gust:Update(dt, player)
    if self.left == nil then return end
    self.left = self.left - dt
    if self.left > 0 then
        player:PushPlayer(kGustPush)
    else
        player:PushPlayer(Vector3())
        self.left = nil
        if activeGusts[self.key] == self then activeGusts[self.key] = nil end
    end
end

activeGusts = activeGusts or {}

command("gust", "A gust of wind pushes every player for a few seconds", 0, function(connector)
    -- A fresh set: the gusts of players who have left go with the old one.
    local blowing = {}
    for player in EntityManager.Players do
        local ok, key = pcall(player.GetGUID, player)
        if ok then
            local gust = Gust(key)
            if pcall(player.SetItem, player, gust) then blowing[key] = gust end
        end
    end
    activeGusts = blowing
    local count = 0
    for _ in pairs(blowing) do count = count + 1 end
    connector:Print("A gust blows over " .. count .. " player(s)")
end)

ServerCommander:AddAlias("help", "commands")
ServerCommander:AddAlias("help", "?")
ServerCommander:AddAlias("echo", "say")
ServerCommander:AddAlias("reload", "rl")
