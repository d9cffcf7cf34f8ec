-- Inventory, equipment and camp supplies.

local pcall, type, ipairs = pcall, type, ipairs
local safe = prelude.safe
local walk, get, readAll = guarded.walk, guarded.get, guarded.readAll
local num, text = guarded.num, guarded.text
local toList, lastSlotAtOnce, eachPair = guarded.toList, guarded.lastSlotAtOnce, guarded.eachPair
local resolveEntity = guarded.resolveEntity
local resolveLoca, allWith, componentOf = lookups.resolveLoca, lookups.allWith,
  lookups.componentOf
local displayNameOf, firstOf = lookups.displayNameOf, lookups.firstOf
local pause, budgetNow, elapsed = budget.pause, budget.now, budget.elapsed

-- `Value.Rarity` is the game's ItemDataRarity number: 0 Common, 1 Unique, 2 Uncommon, 3 Rare,
-- 4 Epic, 5 Legendary, 6 Divine, 7 Sentinel. The web app knows five grades by these words (Epic
-- is the grade the game's item cards call Very Rare); a unique item, and any grade without a
-- word, keeps its number, as an unknown number does.
local RARITY = {
  [0] = "Common", [2] = "Uncommon", [3] = "Rare", [4] = "VeryRare", [5] = "Legendary",
}

-- How deep containers are opened: a bag in a bag in a bag.
local MAX_CONTAINER_DEPTH = 3

local EQUIP_SLOTS = {
  [0] = "Helmet", [1] = "Breast", [2] = "Cloak", [3] = "MeleeMainHand", [4] = "MeleeOffHand",
  [5] = "RangedMainHand", [6] = "RangedOffHand", [7] = "Ring", [8] = "Underwear", [9] = "Boots",
  [10] = "Gloves", [11] = "Amulet", [12] = "Ring2", [13] = "Wings", [14] = "Horns",
  [15] = "Overhead", [16] = "MusicalInstrument", [17] = "VanityBody", [18] = "VanityBoots",
}

local function stackQuantity(item)
  local sum = 0
  for _, entry in ipairs(toList(get(item, "InventoryStack", "Entries")) or {}) do
    local q = get(entry, "Quantity")
    if type(q) == "number" then
      sum = sum + q
    end
  end
  if sum > 0 then
    return sum
  end
  return 1
end

local function itemName(item)
  local name = displayNameOf(item)
  if type(name) ~= "string" or name == "" then
    name = resolveLoca(get(item, "DisplayName", "Name", "Handle", "Handle"))
  end
  if type(name) == "string" and name ~= "" then
    return name
  end
  return get(item, "Data", "StatsId")
end

local ITEM_READS = {
  { "isGold", "IsGold" }, { "statsId", "Data", "StatsId" }, { "icon", "Icon", "Icon" },
  { "uuid", "Uuid", "EntityUuid" }, { "value", "Value", "Value" }, { "rarity", "Value", "Rarity" },
}
local EQUIPPED_ITEM_READS = { { "slot", "InventoryMember", "EquipmentSlot" } }
for _, read in ipairs(ITEM_READS) do
  EQUIPPED_ITEM_READS[#EQUIPPED_ITEM_READS + 1] = read
end
local itemValues = {}

-- What one inventory slot holds, read unguarded: the item, its quantity, its values (into
-- `itemValues`), unless it is gold its name, as the guarded readers above give them, and its own
-- inventories (a container's); raises when any read does, and then the guarded reads take over.
-- So does an item that is neither nil nor an entity.
local function slotAtOnce(item, reads)
  if item == nil then
    return nil
  end
  if type(item) ~= "userdata" or item.GetAllComponents == nil then
    error("not an entity")
  end
  local sum = 0
  local stack = item.InventoryStack
  if stack ~= nil then
    local entries = stack.Entries
    if entries ~= nil then
      -- The slots `probeAtOnce` reads, without a list of them.
      for i = 0, lastSlotAtOnce(entries) do
        local entry = entries[i]
        if entry ~= nil then
          local q = entry.Quantity
          if type(q) == "number" then
            sum = sum + q
          end
        end
      end
    end
  end
  -- `reads`, without a call per value, and the value component read once for both its values.
  local v = itemValues
  if reads == EQUIPPED_ITEM_READS then
    local member = item.InventoryMember
    v.slot = member and member.EquipmentSlot
  end
  v.isGold = item.IsGold
  local data = item.Data
  v.statsId = data and data.StatsId
  local icon = item.Icon
  v.icon = icon and icon.Icon
  local uuid = item.Uuid
  v.uuid = uuid and uuid.EntityUuid
  local value = item.Value
  if value ~= nil then
    v.value, v.rarity = value.Value, value.Rarity
  else
    v.value, v.rarity = nil, nil
  end
  local name = nil
  if itemValues.isGold == nil then
    local shown = walk(item, "DisplayName", "Name")
    if shown ~= nil then
      name = shown:Get()
    end
    if type(name) ~= "string" or name == "" then
      name = resolveLoca(walk(item, "DisplayName", "Name", "Handle", "Handle"))
    end
    if type(name) ~= "string" or name == "" then
      name = walk(item, "Data", "StatsId")
    end
  end
  return item, sum > 0 and sum or 1, name, item.InventoryOwner
end

-- What taking one slot's number took, the last time an inventory's numbers were taken.
local slotNumberUs = 0

-- The items in an inventory's slots, as entities (false for a slot whose item is gone), in the
-- map's order. The map is keyed by slot number: the numbers are taken first, at once, and then
-- the items by number with pauses between, for a late-game bag holds hundreds; the map does not
-- outlive a pause, so after one it is read again.
local function slotItems(inventory)
  local keys = {}
  local started = budgetNow()
  eachPair(get(inventory, "InventoryContainer", "Items"), function(key)
    keys[#keys + 1] = key
  end)
  local took = elapsed(started)
  if took ~= nil and #keys > 0 then
    slotNumberUs = took / #keys
  end
  local slots, map = {}, nil
  for i, key in ipairs(keys) do
    if pause() or map == nil then
      map = get(inventory, "InventoryContainer", "Items")
    end
    slots[i] = get(map, key, "Item") or false
  end
  return slots
end

-- `earlierItems` is the member's item list as the last export wrote it, or nil: an entry equal to
-- the one at the same place there, with no engine object among its values, is that entry again.
local function readItems(e, earlierItems)
  local owner = get(e, "InventoryOwner")
  if owner == nil then
    return nil, nil
  end
  local items, gold = {}, nil
  -- One slot's item (nil for none): an entity, or what the slot held instead. Returns the item's
  -- own inventories when it has any (a container's), read in this frame.
  local function readSlot(slotItem, equipment, reads)
    local ok, item, quantity, name, contents = pcall(slotAtOnce, slotItem, reads)
    if not ok then
      item = resolveEntity(slotItem)
      if item == nil then
        return nil
      end
      quantity = stackQuantity(item)
      readAll(item, reads, itemValues)
      contents = get(item, "InventoryOwner")
    elseif item == nil then
      return nil
    end
    local r = itemValues
    if r.isGold ~= nil then
      gold = (gold or 0) + quantity
      return nil
    end
    if not ok then
      name = itemName(item)
    end
    local worth, rarity = num(r.value), r.rarity
    local plain = true
    if type(rarity) == "number" then
      rarity = RARITY[rarity] or rarity
    else
      plain = type(rarity) ~= "userdata"
    end
    local equipped, slot, slotIndex = nil, nil, nil
    if equipment then
      equipped, slot, slotIndex = true, r.slot, r.slot
      if type(slot) == "number" then
        slot = EQUIP_SLOTS[slot] or slot
      else
        plain = plain and type(slot) ~= "userdata"
      end
    end
    local n = #items + 1
    local earlier = plain and earlierItems and earlierItems[n]
    if earlier and earlier.statsId == r.statsId and earlier.name == name
      and earlier.icon == r.icon and earlier.uuid == r.uuid and earlier.value == worth
      and earlier.quantity == quantity and earlier.rarity == rarity
      and earlier.equipped == equipped and earlier.slot == slot
      and earlier.slotIndex == slotIndex
    then
      items[n] = earlier
    else
      items[n] = {
        statsId = r.statsId, name = name, icon = r.icon, uuid = r.uuid, value = worth,
        quantity = quantity, rarity = rarity, equipped = equipped, slot = slot,
        slotIndex = slotIndex,
      }
    end
    return contents
  end
  -- `holder` is an InventoryOwner component read in this frame; `depth` counts the containers its
  -- inventories are inside: 0 for the member's own. The inventories, and then each one's slots'
  -- items, are taken as entities before any item is read: the reading of the items may pause for
  -- the next frame, and only entities outlive it.
  local function readInventories(holder, depth)
    local inventories = {}
    eachPair(get(holder, "Inventories"), function(_, value)
      inventories[#inventories + 1] = resolveEntity(value)
    end)
    -- An inventory's slot numbers are taken at once: a frame keeps free what that took the last
    -- time for as many slots as the member's items numbered then.
    local expectedSlots = earlierItems and #earlierItems or 0
    for _, inventory in ipairs(inventories) do
      pause(slotNumberUs * expectedSlots)
      local equipment = text(get(inventory, "InventoryData", "Type")) == "Equipment"
      local slots = slotItems(inventory)
      local reads = equipment and EQUIPPED_ITEM_READS or ITEM_READS
      for _, slotItem in ipairs(slots) do
        pause()
        local contents = readSlot(slotItem or nil, equipment, reads)
        -- A bag, pouch or supply sack has inventories of its own, apart from the member's: what
        -- it holds follows it. Its inventories are taken before the next pause.
        if contents ~= nil and depth < MAX_CONTAINER_DEPTH then
          readInventories(contents, depth + 1)
        end
      end
    end
  end
  readInventories(owner, 0)
  if #items == 0 then
    items = nil
  end
  return items, gold
end

local function readCampSupplies()
  local supplies = {}
  local holder = firstOf(safe(function()
    return allWith("CampTotalSupplies")
  end))
  if holder ~= nil then
    supplies.total = get(safe(function()
      return componentOf(holder, "CampTotalSupplies")
    end), "Amount")
  end
  local entities = safe(function()
    return allWith("CampSupply")
  end)
  if type(entities) == "table" then
    local list = {}
    for _, s in ipairs(entities) do
      pause()
      list[#list + 1] = {
        name = itemName(s),
        statsId = get(s, "Data", "StatsId"),
        icon = get(s, "Icon", "Icon"),
        supplyPerUnit = get(safe(function()
          return componentOf(s, "CampSupply")
        end), "Amount"),
        quantity = stackQuantity(s),
      }
    end
    if #list > 0 then
      supplies.items = list
    end
  end
  if supplies.total == nil and supplies.items == nil then
    return nil
  end
  return supplies
end

return { itemName = itemName, readItems = readItems, readCampSupplies = readCampSupplies }
