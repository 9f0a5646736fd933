// Forced onto the copy of the device-tree library that the differential
// tests link beside the reference library: every function the library
// defines gets a prefix, so the two sets of the same names do not clash.
// The test sources that call this copy include it too.
#pragma once
#define fdt_offset_ptr tarvo_fdt_offset_ptr
#define fdt_next_tag tarvo_fdt_next_tag
#define fdt_get_string tarvo_fdt_get_string
#define fdt_get_name tarvo_fdt_get_name
#define fdt_first_property_offset tarvo_fdt_first_property_offset
#define fdt_next_property_offset tarvo_fdt_next_property_offset
#define fdt_check_header tarvo_fdt_check_header
#define fdt_num_mem_rsv tarvo_fdt_num_mem_rsv
#define fdt_next_node tarvo_fdt_next_node
#define fdt_subnode_offset_namelen tarvo_fdt_subnode_offset_namelen
#define fdt_subnode_offset tarvo_fdt_subnode_offset
#define fdt_path_offset tarvo_fdt_path_offset
#define fdt_getprop_namelen tarvo_fdt_getprop_namelen
#define fdt_getprop tarvo_fdt_getprop
#define fdt_open_into tarvo_fdt_open_into
#define fdt_pack tarvo_fdt_pack
#define fdt_create_empty_tree tarvo_fdt_create_empty_tree
#define fdt_add_subnode tarvo_fdt_add_subnode
#define fdt_setprop tarvo_fdt_setprop
#define fdt_setprop_inplace tarvo_fdt_setprop_inplace
#define fdt_del_mem_rsv tarvo_fdt_del_mem_rsv
