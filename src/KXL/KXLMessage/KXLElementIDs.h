// Element IDs of the agent's vocabulary, by name: one constant for every
// "elem" entry of the element-ID table (src/KXL/elements.tsv), grouped as
// there. Code that addresses an element by number uses these names instead
// of its own copy of the number.
//
// This header must agree with elements.tsv: same names, same IDs. A name
// that is a C++ keyword or alternative token gets a trailing underscore
// (and_, or_). The unit test "ElementIDs" compares every constant here with
// the compiled vocabulary and every table entry with a constant here, so
// the two cannot drift apart.
#pragma once

namespace KXL {
namespace elem {

// message structure
constexpr int data = 1307;
constexpr int system = 1044;
constexpr int error = 1396;
constexpr int code = 1405;
constexpr int text = 1224;
constexpr int ok = 1404;
constexpr int content = 1021;
constexpr int param = 1017;
constexpr int name = 1026;
constexpr int value = 1018;
constexpr int id = 1651;
constexpr int dst = 1652;
constexpr int host = 1068;
constexpr int version = 1223;
constexpr int category = 1010;
constexpr int voc_type = 1264;

// servconn and the agent's system group
constexpr int ping = 1460;
constexpr int subscribe = 1428;
constexpr int configuration = 1438;
constexpr int login = 1630;
constexpr int password = 1032;

// operation log and paged queries
constexpr int op_log = 1898;
constexpr int put_ops = 2042;
constexpr int status = 1192;
constexpr int query = 1740;
constexpr int source = 1009;
constexpr int column = 1741;
constexpr int filter = 1742;
constexpr int and_ = 2235;
constexpr int or_ = 2236;
constexpr int like = 2231;
constexpr int equal = 2225;
constexpr int row_set = 1744;
constexpr int row = 1739;
constexpr int field = 1082;
constexpr int total = 1040;
constexpr int count = 1259;

// web requests and replies
constexpr int webcp = 1750;
constexpr int http_request = 1751;
constexpr int http_response = 1752;
constexpr int config = 1185;
constexpr int method = 1007;
constexpr int body = 1328;
constexpr int download = 1162;
constexpr int path = 1156;
constexpr int size = 1024;
constexpr int cwd = 1157;
constexpr int token = 1399;
constexpr int session = 1748;

// files, security, events, vocabularies
constexpr int upload = 1160;
constexpr int file_info = 1161;
constexpr int check = 1456;
constexpr int access_check = 2033;
constexpr int checks = 2081;
constexpr int ace = 2027;
constexpr int event = 1612;
constexpr int events = 1644;
constexpr int eid = 1866;
constexpr int parent = 1870;
constexpr int type = 2054;
constexpr int vocabulary = 1871;
constexpr int role = 1859;
constexpr int state = 1421;
constexpr int states = 1756;
constexpr int child_types = 2153;

// records
constexpr int login_name = 3001;
constexpr int realm = 3002;
constexpr int realm_id = 3003;
constexpr int user_sid = 3004;
constexpr int sids = 3005;
constexpr int sid = 3006;
constexpr int restricted_sids = 3007;
constexpr int privileges = 3008;
constexpr int privilege = 3009;
constexpr int auth_name = 3010;
constexpr int message = 3011;
constexpr int flag = 3012;
constexpr int parameters = 3013;
constexpr int info_parameter = 3014;
constexpr int title = 3015;
constexpr int info = 3016;
constexpr int operation = 3017;
constexpr int progress = 3018;
constexpr int environments = 3020;
constexpr int session_id = 3021;
constexpr int start_time = 3022;
constexpr int update_time = 3023;
constexpr int priority = 3024;
constexpr int flags = 3025;
constexpr int scope = 3026;
constexpr int operations = 3027;
constexpr int op = 3028;
constexpr int names = 3029;
constexpr int distribution = 3030;
constexpr int kernel = 3031;
constexpr int description = 3032;
constexpr int folder_attributes = 3033;
constexpr int depth = 3034;
constexpr int child_count = 3035;
constexpr int provider_id = 3040;
constexpr int enabled = 3041;
constexpr int sp_entity_id = 3042;
constexpr int idp_entity_id = 3043;
constexpr int sso_url = 3044;
constexpr int slo_url = 3045;
constexpr int acs_url = 3046;
constexpr int certificate = 3047;
constexpr int name_id_format = 3048;
constexpr int binding = 3049;
constexpr int metadata_url = 3050;
constexpr int profile = 3060;
constexpr int interface_settings = 3061;
constexpr int personal_settings = 3062;
constexpr int desktop_settings = 3063;
constexpr int browse_settings = 3064;
constexpr int screen_settings = 3065;
constexpr int email = 3066;
constexpr int full_name = 3067;
constexpr int theme = 3068;
constexpr int page_size = 3069;
constexpr int refresh_interval = 3070;
constexpr int time_format = 3071;
constexpr int language = 3072;
constexpr int time_zone = 3073;
constexpr int skin = 3074;
constexpr int start_page = 3075;
constexpr int date_format = 3076;
constexpr int position = 3077;
constexpr int command = 3078;
constexpr int layout = 3079;
constexpr int columns = 3080;
constexpr int icon_size = 3081;
constexpr int sort_order = 3082;
constexpr int wallpaper = 3083;
constexpr int actions = 3084;
constexpr int action = 3085;
constexpr int width = 3086;
constexpr int visible_columns = 3087;
constexpr int hidden_columns = 3088;
constexpr int sort_columns = 3089;
constexpr int browses = 3090;
constexpr int browse = 3091;
constexpr int sections = 3092;
constexpr int section = 3093;
constexpr int screens = 3094;
constexpr int screen = 3095;
constexpr int transition = 3096;
constexpr int os = 3097;
constexpr int architecture = 3098;
constexpr int disabled = 3099;

// events
constexpr int is_master = 4000;
constexpr int master = 4001;
constexpr int builtin_realm_id = 4002;
constexpr int event_data = 4003;
constexpr int previous_status = 4004;
constexpr int resource = 4005;

// manager agents
constexpr int get_auth_name = 3100;
constexpr int get_sid = 3101;
constexpr int authenticate = 3102;
constexpr int login_as = 3103;
constexpr int duplicate_session = 3104;
constexpr int logout = 3105;
constexpr int verify = 3106;
constexpr int get_values = 3107;
constexpr int set_values = 3108;
constexpr int list_nodes = 3109;
constexpr int get_physical_root = 3110;
constexpr int get_logical_root = 3111;
constexpr int get_profile = 3112;
constexpr int sso_login = 3113;
constexpr int get_registered = 3114;
constexpr int get_info = 3115;
constexpr int get_vocabulary = 3116;
constexpr int generate_pass = 3117;
constexpr int name_type = 3200;
constexpr int client_address = 3201;
constexpr int session_values = 3202;
constexpr int session_value = 3203;
constexpr int infrastructure_node = 3204;
constexpr int request_progress = 3205;
constexpr int mask = 3206;
constexpr int environment = 3207;
constexpr int vocabularies = 3208;
constexpr int categories = 3209;
constexpr int sso_response = 3210;
constexpr int sso_config = 3211;
constexpr int source_path = 3212;
constexpr int destination_path = 3213;
constexpr int offset = 3214;

}  // namespace elem
}  // namespace KXL
