package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvDataType;

/** One attribute: name, id and typed value. */
public class McAttribute {
    private final String name;
    private final int id;
    private final PvDataType value;

    public McAttribute(String name, int id, PvDataType value) {
        this.name = name;
        this.id = id;
        this.value = value;
    }

    /** The value's data type, 0 when there is no value. */
    public int getType() { return value == null ? 0 : value.getType(); }

    public String getName() { return name; }

    public int getId() { return id; }

    public PvDataType getValue() { return value; }
}
